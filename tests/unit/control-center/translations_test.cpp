/*
 * Checks the German-to-English table embedded as a Qt resource and the lookups built on it. tr
 * returns the English value for an exact German key while English is switched on, and the input
 * unchanged otherwise; tr_args translates and then fills in %n placeholders; translate_message and
 * on_translate follow the same switch. The language is the global ui_english, so the fixture
 * resets it after each test, otherwise a test left in English would change the results of the next
 * one.
 */
#include "translations.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <regex>
#include <set>
#include <thread>

namespace {

// The German texts of the user interface that the table must translate.
const std::vector<std::string> kGermanKeys = {
    "Einstellungen",
    "Sprache",
    "Gerätename",
    "Qualität",
    "4K · 60 FPS (experimentell)",
    "iPad: Fenster ausfüllen",
    "Nur beim iPad. Ohne Balken, dafür können Bildränder fehlen. Aus: ganzes Bild.",
    "Immer im Vordergrund",
    "Mit Windows starten",
    "PIN-Schutz",
    "Leer = zufälliger Code",
    "Software-Decodierung",
    "Nach Updates suchen",
    "Automatisch nach Updates suchen",
    "Abbrechen",
    "Speichern",
    "Diagnose",
    "Neu starten",
    "Hinweis schließen",
    "Jetzt installieren",
    "Später",
    "Startet",
    "Bereit",
    "Verbunden",
    "Bereit für eine neue Verbindung",
    "PIN am Gerät eingeben",
    "Code: %1",
    "Startet neu",
    "Fehler",
    "Synthetischer Bildtest",
    "Kontrollzentrum → Bildschirmsynchronisierung → %1",
    "Vollbild (F11)",
    "Screenshot speichern",
    "Ton an/aus",
    "Verbindung trennen",
    "Ton einschalten",
    "Ton ausschalten",
    "PNG-Bild (*.png)",
    "Screenshot gespeichert",
    "Diagnose & Hilfe · Vantorel",
    "Firewall einrichten",
    "Erneut prüfen",
    "Logordner öffnen",
    "Schließen",
    "Windows fragt zum Einrichten nach Administratorrechten.",
    "Der Logordner konnte nicht geöffnet werden.",
    "Der Screenshot konnte nicht gespeichert werden. Bitte Bildempfang und Schreibrechte prüfen.",
    "Bitte einen Gerätenamen ohne Punkte, Schrägstriche oder Steuerzeichen eingeben (maximal 48 UTF-8-Bytes).",
    "PIN: vier Ziffern von 0001 bis 9999, oder für einen zufälligen Code leer lassen.",
    "Die Einstellungen konnten nicht gespeichert werden. Bitte Schreibrechte prüfen.",
    "Der Windows-Autostart konnte nicht geändert werden.",
    "Der Empfänger startet nicht rechtzeitig. Bitte Diagnose öffnen und erneut starten.",
    "Der AirPlay-Empfänger konnte nicht gestartet werden. Bitte die App vollständig neu installieren.",
    "Der Empfänger wurde unerwartet beendet. Bitte Diagnose prüfen oder neu starten.",
    "taviro.exe fehlt. Bitte die App vollständig neu installieren.",
    "Die Empfänger-Konfiguration konnte nicht erstellt werden.",
    "Der Empfänger reagiert nicht auf die Steuerung. Bitte neu starten.",
    "Der Empfänger meldet ein Problem. Details und Hilfen stehen in der Diagnose.",
    "Kein aktiver IPv4-Netzwerkadapter. Bitte den PC mit deinem Router verbinden.",
    "PC und iPhone/iPad müssen im selben lokalen Netz sein. Ethernet am PC ist erlaubt.\nGastnetz, VPN und "
    "AP-Isolation können AirPlay blockieren. Das WLAN des Apple-Geräts kann Windows nicht zuverlässig prüfen.",
    "Die Firewall-Prüfung konnte nicht starten. Bitte Diagnose öffnen.",
    "Firewall-Helfer fehlt. Bitte App vollständig neu installieren.",
    "Firewall-Einrichtung wurde im Windows-Dialog abgebrochen.",
    "Windows konnte die Firewall-Einrichtung nicht starten.",
    "Update-Zeitlimit erreicht. Später erneut versuchen.",
    "Update konnte nicht installiert werden. Später erneut versuchen.",
    "Update wird installiert …",
    "Die App ist aktuell.",
    "Update verfügbar (v%1)",
    "Update heruntergeladen und geprüft.",
    "Nach Updates suchen …",
    "Update wird heruntergeladen … %1 %",
    "Update bereit. Installation nach dem Spiegeln.",
    "Update bereit (v%1)",
    "Der Logordner ist nicht beschreibbar:\n%1\n%2",
    "FEHLER: Die Logdatei kann nicht geschrieben werden: %1 (%2)",
    "Die Logdatei wird wieder geschrieben: %1",
    "Vantorel läuft bereits. Bitte das vorhandene Fenster über die Taskleiste öffnen.",
    "Nicht sichtbar: gleiches Netz, Profil Privat, VPN/Gastnetz/AP-Isolation prüfen.\nSchwarzes Bild: Home-Bildschirm "
    "testen; geschützte Inhalte können gesperrt sein.\nKein Ton: Windows-Ausgabe und Lautstärkemixer prüfen.\nRuckeln: "
    "720p/30 FPS wählen, PC per Ethernet anbinden.\nMehr Hilfe: README im Installationsordner.",
    "Anleitung anzeigen",
    "Anleitung ausblenden",
    "Mitteilungen beim Spiegeln",
    "Am iPhone ein- oder ausschalten.",
    "Am iPhone: Einstellungen → Mitteilungen → Bildschirmfreigabe → Mitteilungen erlauben.\n\nDort Mitteilungen ein- "
    "oder ausschalten. Der Menüpunkt hängt von der iOS-Version ab. Fokus und die Mitteilungseinstellungen der "
    "jeweiligen App gelten weiterhin.\n\nVantorel kann diese iPhone-Einstellung nicht ändern.",
    "Protokoll (neueste Einträge oben)",
    "Version %1",
    "Update-Prüfung fehlgeschlagen. Internetverbindung prüfen und später erneut versuchen.",
    "Updates sind nur in der installierten Version verfügbar.",
    "Der Empfänger meldet einen schweren Fehler. Details und Hilfen stehen in der Diagnose.",
    "Allgemein",
    "Bild und Ton",
    "Sicherheit",
    "Verbindung",
    "Updates",
    "Hilfe",
    "So erscheint der PC am iPhone.",
    "Bei Ruckeln 720p wählen.",
    "Hilft bei schwarzem Bild mit älteren Grafiktreibern.",
    "Das iPhone muss beim Verbinden einen Code eingeben.",
    "Firewall und Netzwerk",
    "Einrichtungsassistent",
    "Netzwerk, Firewall und Verbinden Schritt für Schritt.",
    "Starten",
    "Netzwerkadapter, Firewall-Prüfung und Protokoll.",
    "Öffnen",
    "Vantorel einrichten",
    "Willkommen bei Vantorel",
    "Spiegle den Bildschirm deines iPhones oder iPads mit Ton auf diesen PC. In drei kurzen Schritten ist alles "
    "bereit: Netzwerk prüfen, Firewall freigeben, verbinden.",
    "Schritt 1: Netzwerk",
    "PC und iPhone/iPad müssen mit demselben Router verbunden sein. Ethernet am PC ist erlaubt. Gastnetz, VPN und "
    "AP-Isolation können die Verbindung blockieren.",
    "Schritt 2: Firewall",
    "Damit dein iPhone Vantorel findet, braucht Windows eine Freigabe – nur für dieses Programm und nur im privaten "
    "Heimnetz. Windows fragt dabei nach Administratorrechten.",
    "Schritt 3: Verbinden",
    "Am iPhone oder iPad das Kontrollzentrum öffnen (oben rechts nach unten wischen).",
    "„Bildschirmsynchronisierung“ antippen.",
    "Diesen PC auswählen:",
    "Tipp: Einstellungen jederzeit mit Strg+, öffnen. Den Assistenten findest du dort unter „Verbindung“.",
    "Überspringen",
    "Zurück",
    "Weiter",
    "Fertig",
    "Wird geprüft …",
    "Öffentliches Netzwerk: In Windows auf „Privat“ stellen, wenn es dein Heimnetz ist.",
    "Freigabe eingerichtet. Vantorel ist im Heimnetz erreichbar.",
    "Freigabe fehlt noch.",
    "Als Heimnetz einstufen",
    "Netzwerk freigeben",
    "Netzwerk passt.",
    "Öffentliches Netzwerk: Als privates Heimnetz einstufen, wenn es dein Heimnetz ist.",
    "Firewall-Freigabe aktiv. iPhone und iPad können verbinden.",
    "Dein Netzwerk ist als „Öffentlich“ eingestuft. Über „Netzwerk freigeben“ als privates Heimnetz einstufen.",
    "Firewall-Freigabe fehlt. Über „Firewall einrichten“ freigeben. Windows fragt nach Administratorrechten.",
    "Firewall-Status nicht prüfbar. Falls die Verbindung nicht klappt: „Firewall einrichten“.",
    "Die Windows-Firewall blockiert den Empfänger (Block-Regel). Über „Firewall einrichten“ beheben.",
    "Klassischer Empfänger",
    "Verwendet den alten Taviro-Empfänger statt des neuen Empfängers. Nur einschalten, wenn die Verbindung sonst nicht "
    "klappt.",
    "mDNS: im Empfänger integriert · Bonjour ist nicht erforderlich\nAirPlay: TCP/UDP 48000–48002 · Discovery: UDP "
    "5353\nFirewall-Freigaben gelten nur im privaten lokalen Netz.",
    "Klassischer Empfänger wird verwendet",
};

// Switches the interface language for one test and back afterwards.
class Translations : public ::testing::Test {
 protected:
  // Runs even when a test fails part-way, so the language never leaks into the next test.
  void TearDown() override { ui_english = false; }
  static void english(bool on) { ui_english = on; }
};

// Reads the table straight from the resource rather than through tr, so the entries themselves are
// checked. It uses EXPECT because gtest's ASSERT only works in functions returning void; on
// failure an empty object comes back and the size check then fails.
QJsonObject embedded_table() {
  // The resource must be compiled into the test binary; if it cannot be opened, readAll yields
  // nothing and parsing reports an error.
  QFile file(":/translations.json");
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  QJsonParseError error{};
  QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  return document.object();
}

// Collects every %n in the text into a multiset, so a placeholder used twice must also appear
// twice in the translation. The regex takes all digits, so %10 counts as one placeholder, and a
// lone % as in "… %1 %" is not one.
std::multiset<std::string> placeholders(const std::string& text) {
  std::multiset<std::string> found;
  const std::regex placeholder("%[0-9]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it)
    found.insert(it->str());
  return found;
}

TEST_F(Translations, EveryGermanTextHasAFaithfulEnglishValue) {
  const QJsonObject table = embedded_table();
  // qsizetype matches the type QJsonObject::size returns.
  EXPECT_EQ(table.size(), static_cast<qsizetype>(kGermanKeys.size()));
  english(true);
  for (const std::string& key : kGermanKeys) {
    const QJsonValue value = table.value(QString::fromStdString(key));
    // ASSERT stops the test at the first missing key, since the remaining checks on that value
    // would mean nothing.
    ASSERT_TRUE(value.isString()) << "no English text for: " << key;
    const std::string english_text = value.toString().toStdString();
    EXPECT_FALSE(english_text.empty()) << key;
    // Same placeholders in both languages, so tr_args fills the same arguments into either.
    EXPECT_EQ(placeholders(english_text), placeholders(key)) << key;
    // Same number of line feeds, so texts laid out in lines, like the log folder message with %1
    // and %2 on their own lines, keep that layout.
    EXPECT_EQ(std::count(english_text.begin(), english_text.end(), '\n'), std::count(key.begin(), key.end(), '\n'))
        << key;
    // tr must give back the table value itself once English is on.
    EXPECT_EQ(tr(key), english_text);
  }
}

TEST_F(Translations, KnownEnglishValues) {
  // These pin exact wording, beyond the mere presence checked above.
  english(true);
  for (const auto& [german, english_text] : std::vector<std::pair<std::string, std::string>>{
           {"Startet", "Starting"},
           {"Startet neu", "Restarting"},
           {"Bereit", "Ready"},
           {"Verbunden", "Connected"},
           {"Bereit für eine neue Verbindung", "Ready for a new connection"},
           {"PIN am Gerät eingeben", "Enter the PIN on your device"},
           {"Fehler", "Error"},
           {"Kontrollzentrum → Bildschirmsynchronisierung → %1", "Control Center → Screen Mirroring → %1"},
           {"Update wird heruntergeladen … %1 %", "Downloading update … %1 %"},
           {"Update bereit. Installation nach dem Spiegeln.",
            "Update ready. Installation will start when mirroring ends."},
           {"Der Logordner ist nicht beschreibbar:\n%1\n%2", "The log folder is not writable:\n%1\n%2"},
           {"Wird geprüft …", "Checking …"},
           {"Diagnose & Hilfe · Vantorel", "Diagnostics & help · Vantorel"},
           {"Hinweis schließen", "Dismiss notification"},
           {"Ton einschalten", "Unmute"},
           {"Ton ausschalten", "Mute"},
           {"Netzwerk freigeben", "Allow network"},
           {"Tipp: Einstellungen jederzeit mit Strg+, öffnen. Den Assistenten findest du dort unter „Verbindung“.",
            "Tip: open Settings anytime with Ctrl+,. You can find this assistant there under “Connection”."},
           {"Spiegle den Bildschirm deines iPhones oder iPads mit Ton auf diesen PC. In drei kurzen Schritten ist alles bereit: Netzwerk prüfen, Firewall freigeben, verbinden.",
            "Mirror your iPhone or iPad screen with sound to this PC. Three short steps get you ready: check the network, allow the firewall, connect."},
           {"PC und iPhone/iPad müssen mit demselben Router verbunden sein. Ethernet am PC ist erlaubt. Gastnetz, VPN und AP-Isolation können die Verbindung blockieren.",
            "Your PC and iPhone/iPad must be connected to the same router. Ethernet on the PC is fine. Guest networks, VPNs and access point isolation can block the connection."},
           {"Damit dein iPhone Vantorel findet, braucht Windows eine Freigabe – nur für dieses Programm und nur im privaten Heimnetz. Windows fragt dabei nach Administratorrechten.",
            "For your iPhone to find Vantorel, Windows needs a firewall rule – only for this program and only on your private home network. Windows will ask for administrator permission."},
           {"Am iPhone oder iPad das Kontrollzentrum öffnen (oben rechts nach unten wischen).",
            "On your iPhone or iPad, open Control Center (swipe down from the top-right corner)."},
           {"„Bildschirmsynchronisierung“ antippen.",
            "Tap Screen Mirroring."},
       })
    EXPECT_EQ(tr(german), english_text);
}

TEST_F(Translations, LookupIsExactAndGermanIsUnchanged) {
  // Before English is switched on, a German key comes back as it is.
  EXPECT_EQ(tr("Bereit"), "Bereit");
  english(true);
  EXPECT_EQ(tr("Bereit"), "Ready");
  // Lookup is exact: a trailing space or a lowercase letter misses the key and the input comes
  // back unchanged, as do a text not in the table and the empty string.
  EXPECT_EQ(tr("Bereit "), "Bereit ");
  EXPECT_EQ(tr("bereit"), "bereit");
  EXPECT_EQ(tr("Kein Bild nach der Spiegelungsanfrage"), "Kein Bild nach der Spiegelungsanfrage");
  EXPECT_EQ(tr(""), "");
  // Switching back restores German with no other reset.
  english(false);
  EXPECT_EQ(tr("Bereit"), "Bereit");
}

// One tr_args case: the template, its arguments and the expected result in each language.
struct ArgsCase {
  const char* name;
  std::string text;
  std::vector<std::string> args;
  std::string german;
  std::string english;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const ArgsCase& c, std::ostream* out) { *out << c.name; }

// Deriving from Translations gives the parameterised tests the same language reset.
class TrArgs : public Translations, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(TrArgs, ReplacesPlaceholdersInOrder) {
  const ArgsCase& c = GetParam();
  // German first, with the language still off after the fixture reset.
  EXPECT_EQ(tr_args(c.text, c.args), c.german);
  english(true);
  EXPECT_EQ(tr_args(c.text, c.args), c.english);
}

// The cases pin the replacement order: the template is translated first, then %1, %2 and so on are
// replaced one after another in the current string. So an argument holding "%2" is filled by the
// second argument, one holding "%1" stays because %1 is already done, and in "%10 %1" the %1 step
// also hits the start of %10, giving "a0 a"; missing arguments leave their placeholder and extra
// ones are ignored. Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrArgs,
    ::testing::Values(
        ArgsCase{"TableEntry",
                 "Update verfügbar (v%1)",
                 {"0.5.0"},
                 "Update verfügbar (v0.5.0)",
                 "Update available (v0.5.0)"},
        ArgsCase{"NotInTable", "Datei %1 fehlt", {"a.txt"}, "Datei a.txt fehlt", "Datei a.txt fehlt"},
        ArgsCase{"Twice", "%1 und %1", {"x"}, "x und x", "x und x"},
        ArgsCase{"ArgumentHoldsLaterPlaceholder", "%1", {"%2", "b"}, "b", "b"},
        ArgsCase{"ArgumentHoldsSamePlaceholder", "%1 %2", {"%1", "y"}, "%1 y", "%1 y"},
        ArgsCase{
            "TenthPlaceholderMeetsFirst", "%10 %1", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "a0 a", "a0 a"},
        ArgsCase{"MissingArgumentStays", "x %1 %2", {"a"}, "x a %2", "x a %2"},
        ArgsCase{"ExtraArgumentIgnored", "Bereit", {"a"}, "Bereit", "Ready"},
        ArgsCase{"TwoLines",
                 "Der Logordner ist nicht beschreibbar:\n%1\n%2",
                 {"/x/logs", "Not a directory"},
                 "Der Logordner ist nicht beschreibbar:\n/x/logs\nNot a directory",
                 "The log folder is not writable:\n/x/logs\nNot a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Translations, MessagesFollowTheLanguage) {
  // UiMessage pairs a text with its arguments.
  const UiMessage status{"Bereit", {}};
  const UiMessage code{"Code: %1", {"0042"}};
  const UiMessage empty{"", {"ignored"}};
  EXPECT_EQ(translate_message(status), "Bereit");
  EXPECT_EQ(translate_message(code), "Code: 0042");
  // An empty text gives an empty result; its argument is never used.
  EXPECT_EQ(translate_message(empty), "");
  english(true);
  EXPECT_EQ(translate_message(status), "Ready");
  // The code text comes out the same in both languages, with the argument filled in.
  EXPECT_EQ(translate_message(code), "Code: 0042");
  EXPECT_EQ(translate_message(empty), "");
}

TEST_F(Translations, TranslateHandlerIgnoresItsLanguageArgument) {
  // The second argument does not change the language: "en" still gives German while the switch is
  // off, and "de" gives English while it is on.
  EXPECT_EQ(on_translate("Einstellungen", "en"), "Einstellungen");
  english(true);
  EXPECT_EQ(on_translate("Einstellungen", "de"), "Settings");
  EXPECT_EQ(on_translate("Klassischer Empfänger wird verwendet", "en"), "Classic receiver in use");
  english(false);
  EXPECT_EQ(on_translate("Einstellungen", "en"), "Einstellungen");
}

TEST_F(Translations, ConcurrentFirstLookups) {
  english(true);
  // Eight threads look up one text at the same time; each wrong answer is counted in an atomic, so
  // the count has no race of its own.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      if (tr("Verbunden") != "Connected") ++wrong;
    });
  // All threads are joined before the count is read and before wrong and threads go out of scope,
  // since the lambdas capture them by reference.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
