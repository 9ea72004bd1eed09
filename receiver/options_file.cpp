/*
 * Finds the startup-options file and applies its contents as if they were command-line arguments.
 * choose_config_file picks the path from "-rc", then "$TAVIRORC", then two fixed names in the home
 * folder. read_config_file skips "#" lines, splits every other line with split_config_line and
 * turns its first word into an option by adding "-". It then hands the gathered words to
 * parse_arguments as one argv array.
 */
#include "options_file.h"

#include "option_checks.h"
#include "options.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>

static bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::optional<std::string> choose_config_file(int argc, char *argv[]) {
    // The first "-rc" wins, wherever it stands, even as another option's value.
    for (int i = 1; i < argc; i++) {
        // Only the word right after "-rc" is taken as its value, and it must name an existing
        // file, so a misspelt path ends the program instead of being ignored.
        if (std::string_view(argv[i]) != "-rc") continue;
        if (i + 1 == argc) {
            log_option_error("option -rc requires a filename  (-rc <filename>)");
            exit(1);
        }
        if (!file_exists(argv[i + 1])) {
            log_option_error("startup file %s specified by option -rc was not found", argv[i + 1]);
            exit(1);
        }
        return argv[i + 1];
    }
    if (const char *env = getenv("TAVIRORC"); env && file_exists(env)) return env;
    if (auto home = get_homedir()) {
        for (const char *name : {"/.tavirorc", "/.config/tavirorc"})
            if (file_exists(*home + name)) return *home + name;
    }
    return std::nullopt;
}

std::vector<std::string> split_config_line(std::string_view line) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        if (line[pos] == ' ') {
            pos++;
            continue;
        }
        size_t start = pos, end, next;
        const char quote = line[pos];
        if (quote == '"' || quote == '\'') {
            // The closing quote is an unescaped one that ends the word.
            start = end = pos + 1;
            while ((end = line.find(quote, end)) != std::string_view::npos) {
                // A quote closes the word only when no backslash precedes it and the line or a
                // space follows it. In `"My TV" x`, the quote after V closes "My TV". The
                // backslash of an escaped quote stays in the word.
                if (line[end - 1] != '\\' && (end + 1 == line.size() || line[end + 1] == ' ')) break;
                end++;
            }
            // An unclosed quote runs to the end of the line, and next then lies past the end,
            // which ends the loop.
            if (end == std::string_view::npos) end = line.size();
            next = end + 1;
        } else {
            end = line.find(' ', pos);
            if (end == std::string_view::npos) end = line.size();
            next = end;
        }
        // An empty quoted word such as "" is dropped.
        if (end > start) words.emplace_back(line.substr(start, end - start));
        pos = next;
    }
    return words;
}

void read_config_file(const std::string &path, const char *argv0) {
    std::ifstream file(path);
    if (!file) {
        fprintf(stderr, "Taviro: failed to open configuration file at %s\n", path.c_str());
        return;
    }
    printf("Taviro: reading configuration from  %s\n", path.c_str());
    std::vector<std::string> args{argv0};
    for (std::string line; std::getline(file, line);) {
        // A text file written with CRLF line ends reads the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '#') continue;
        std::vector<std::string> words = split_config_line(line);
        if (words.empty()) continue;
        // Only the first word becomes an option: "name Foo" gives "-name" and "Foo".
        words[0] = "-" + words[0];
        args.insert(args.end(), words.begin(), words.end());
    }
    // A file with no options never calls parse_arguments.
    if (args.size() == 1) return;
    std::vector<char *> argv;
    try {
        argv.reserve(args.size() + 1);
    } catch (const std::bad_alloc &) {
        printf("Memory allocation failure (argV)\n");
        exit(1);
    }
    // The pointers point into the strings in args, which must not change until parse_arguments
    // returns. The trailing nullptr gives argv[argc] its usual null value.
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    parse_arguments(static_cast<int>(args.size()), argv.data());
}
