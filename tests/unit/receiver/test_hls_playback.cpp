/*
 * Checks how system_languages builds its result from the locale variables. A non-empty LANGUAGE is
 * returned as is. Otherwise the first non-empty one of LC_ALL, LC_MESSAGES and LANG, in that
 * order, loses its codeset and modifier and has its underscore turned into a hyphen, so
 * pt_BR.UTF-8@x gives pt-BR.
 */
#include "hls_playback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

TEST(HlsPlayback, SystemLanguagesComeFromTheLocaleVariables) {
    struct Case {
        const char *language, *lc_all, *lc_messages, *lang;
        const char *expected;
    } cases[] = {
        {"fr:en", "de_DE.UTF-8", nullptr, nullptr, "fr:en"},
        {"", "de_DE.UTF-8", "it_IT", "es_ES", "de-DE"},
        {nullptr, nullptr, "pt_BR.UTF-8@x", "es_ES", "pt-BR"},
        {nullptr, "", "", "en_GB", "en-GB"},
        {nullptr, nullptr, nullptr, nullptr, ""},
    };
    const char *names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::optional<std::string> saved[4];
    for (int i = 0; i < 4; i++) {
        if (const char *value = getenv(names[i])) saved[i] = value;
    }
    auto set = [&](int i, const char *value) {
        if (value) {
            setenv(names[i], value, 1);
        } else {
            unsetenv(names[i]);
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        const char *values[] = {c.language, c.lc_all, c.lc_messages, c.lang};
        for (int i = 0; i < 4; i++) set(i, values[i]);
        EXPECT_EQ(system_languages(), c.expected);
    }
    // Restores each variable, or unsets it if it was unset, so later tests in the process see the
    // starting environment.
    for (int i = 0; i < 4; i++) set(i, saved[i] ? saved[i]->c_str() : nullptr);
}

}  // namespace
