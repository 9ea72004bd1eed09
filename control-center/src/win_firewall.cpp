// firewalld and NetworkManager over the system bus with Qt DBus, and the
// elevated launch through pkexec.
#include "win_firewall.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "win.h"

// The process environment, passed unchanged to execve in the forked child so the started program
// inherits this process's variables.
extern char** environ;

using ConnectionSettings = QMap<QString, QVariantMap>;
// Lets QVariant hold NetworkManager's settings map (section name to key/value map); connect also
// registers it with Qt DBus so GetSettings can demarshal into it and Update2 can marshal it back.
Q_DECLARE_METATYPE(ConnectionSettings)

namespace win {

namespace {

namespace fs = std::filesystem;

// firewalld's runtime names are used with the plain path; the config names address the permanent
// configuration, whose zones are separate objects looked up by name.
const QString kFirewalld = QStringLiteral("org.fedoraproject.FirewallD1");
const QString kFirewalldPath = QStringLiteral("/org/fedoraproject/FirewallD1");
const QString kFirewalldZone = QStringLiteral("org.fedoraproject.FirewallD1.zone");
const QString kFirewalldConfig = QStringLiteral("org.fedoraproject.FirewallD1.config");
const QString kFirewalldConfigPath = QStringLiteral("/org/fedoraproject/FirewallD1/config");
const QString kFirewalldConfigZone = QStringLiteral("org.fedoraproject.FirewallD1.config.zone");
const QString kNetworkManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNetworkManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kNetworkManagerDevice = QStringLiteral("org.freedesktop.NetworkManager.Device");
// Every NetworkManager property read in nm_property goes through this interface's Get method.
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// firewalld answers within milliseconds; a busy machine gets much longer.
constexpr int kCallTimeoutMs = 30000;
// NetworkManager's activation flag of a connection it did not make itself.
constexpr unsigned kActivationExternal = 0x80;
// Update2: write the settings to disk.
constexpr unsigned kUpdateToDisk = 0x1;

// The path of the system bus socket when the address names one.
std::optional<fs::path> system_bus_socket() {
  // Without the variable the well-known default socket address is assumed; an address of another
  // transport (not "unix:path=") yields nothing, and connect then skips its existence check.
  const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string address = configured ? configured : "unix:path=/run/dbus/system_bus_socket";
  const std::string prefix = "unix:path=";
  if (!address.starts_with(prefix)) return std::nullopt;
  // The path ends at the first "," or ";"; with neither, npos minus the prefix length stays huge
  // and substr takes the rest. "unix:path=/x,guid=1" gives "/x".
  return fs::path(address.substr(prefix.size(), address.find_first_of(",;") - prefix.size()));
}

// Failures read as "name: message", the form the header promises for each FirewallBus error.
std::string bus_error_text(const QDBusError& error) {
  return (error.name() + QStringLiteral(": ") + error.message()).toStdString();
}

// Looks up the connection that connect opened under this name; each FirewallBus keeps its own
// named connection rather than the shared default one.
QDBusConnection connection(const std::string& name) { return QDBusConnection(QString::fromStdString(name)); }

// One blocking method call with the 30 s limit; any reply that is not a method return, a bus error
// or a time-out alike, becomes a failure carrying the error's name and message.
Result<QList<QVariant>> call(const std::string& name, const QString& service, const QString& path,
                             const QString& interface, const QString& method, const QList<QVariant>& arguments = {}) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(arguments);
  const QDBusMessage reply = connection(name).call(message, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage)
    return Result<QList<QVariant>>::fail(bus_error_text(QDBusError(reply)));
  return Result<QList<QVariant>>::ok(reply.arguments());
}

// A reply value as T, demarshalling it when it arrived as a bus structure.
template <typename T>
T unpack(const QVariant& value) {
  // Structures, arrays and maps whose type Qt did not know on receipt arrive as a QDBusArgument
  // and are demarshalled here; basic types such as bool or QString convert directly.
  if (value.canConvert<QDBusArgument>()) return qdbus_cast<T>(value.value<QDBusArgument>());
  return value.value<T>();
}

// The first reply value as T, or the error.
template <typename T>
Result<T> call_for(const std::string& name, const QString& service, const QString& path, const QString& interface,
                   const QString& method, const QList<QVariant>& arguments = {}) {
  auto reply = call(name, service, path, interface, method, arguments);
  if (!reply) return Result<T>::fail(reply.error());
  // A method that answers with no values is a failure named after the method, e.g. "queryPort:
  // empty reply", so callers never read a missing first value.
  if (reply.value().isEmpty()) return Result<T>::fail(method.toStdString() + ": empty reply");
  return Result<T>::ok(unpack<T>(reply.value().first()));
}

template <typename T>
Result<T> nm_property(const std::string& name, const QString& path, const QString& interface, const QString& property) {
  // Properties.Get returns the value wrapped in a variant; the wrapper is opened here and its
  // content unpacked to T.
  auto value = call_for<QDBusVariant>(name, kNetworkManager, path, kProperties, QStringLiteral("Get"),
                                      {interface, property});
  if (!value) return Result<T>::fail(value.error());
  return Result<T>::ok(unpack<T>(value.value().variant()));
}

// Reads firewalld's array of (port, protocol) string pairs in order; a value that is not a bus
// structure, such as a missing "ports" key, gives an empty list.
std::vector<PortEntry> port_list(const QVariant& value) {
  std::vector<PortEntry> ports;
  if (!value.canConvert<QDBusArgument>()) return ports;
  const QDBusArgument argument = value.value<QDBusArgument>();
  argument.beginArray();
  while (!argument.atEnd()) {
    QString port;
    QString protocol;
    argument.beginStructure();
    argument >> port >> protocol;
    argument.endStructure();
    ports.push_back({port.toStdString(), protocol.toStdString()});
  }
  argument.endArray();
  return ports;
}

// firewalld reports adding something already present as an error whose text contains this code;
// open_port and bind_interface count it as success.
bool already_enabled(const std::string& error) { return error.find("ALREADY_ENABLED") != std::string::npos; }

}  // namespace

std::variant<std::unique_ptr<FirewallBus>, FirewallBus::Unavailable> FirewallBus::connect() {
  // Checked before any bus call, so a missing socket reports "no firewall manager runs"
  // (bus_failed false) instead of a broken bus.
  if (auto socket = system_bus_socket(); socket && !fs::exists(*socket))
    return Unavailable{false, "kein Systembus: " + socket->string() + " fehlt"};
  qDBusRegisterMetaType<ConnectionSettings>();
  static std::atomic<unsigned> counter{0};
  // The counter makes each connection's name unique ("vantorel-firewall-0", "-1", …), so two
  // FirewallBus objects never close each other's connection.
  std::string name = "vantorel-firewall-" + std::to_string(counter++);
  const QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QString::fromStdString(name));
  // Built before the checks: on each early return below the object is destroyed and its destructor
  // disconnects the named connection again.
  std::unique_ptr<FirewallBus> result(new FirewallBus(std::move(name)));
  if (!bus.isConnected()) return Unavailable{true, bus_error_text(bus.lastError())};
  const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(kFirewalld);
  if (!registered.isValid()) return Unavailable{true, bus_error_text(registered.error())};
  // A working bus without firewalld counts as "none runs", not as a bus failure.
  if (!registered.value()) return Unavailable{false, "firewalld läuft nicht"};
  return result;
}

FirewallBus::FirewallBus(std::string name) : name_(std::move(name)) {}

// Closes only this object's named connection.
FirewallBus::~FirewallBus() { QDBusConnection::disconnectFromBus(QString::fromStdString(name_)); }

Result<std::string> FirewallBus::zone_of_interface(const std::string& interface_name) {
  auto zone = call_for<QString>(name_, kFirewalld, kFirewalldPath, kFirewalldZone, QStringLiteral("getZoneOfInterface"),
                                {QString::fromStdString(interface_name)});
  if (!zone) return Result<std::string>::fail(zone.error());
  return Result<std::string>::ok(zone.value().toStdString());
}

Result<std::string> FirewallBus::default_zone() {
  // The default zone and panic mode live on firewalld's main interface, not on its zone interface.
  auto zone = call_for<QString>(name_, kFirewalld, kFirewalldPath, kFirewalld, QStringLiteral("getDefaultZone"));
  if (!zone) return Result<std::string>::fail(zone.error());
  return Result<std::string>::ok(zone.value().toStdString());
}

Result<bool> FirewallBus::panic_mode() {
  return call_for<bool>(name_, kFirewalld, kFirewalldPath, kFirewalld, QStringLiteral("queryPanicMode"));
}

// Missing keys in the returned map give an empty target, port list or service list rather than a
// failure.
Result<ZoneSettings> FirewallBus::zone_settings(const std::string& zone) {
  auto settings = call_for<QVariantMap>(name_, kFirewalld, kFirewalldPath, kFirewalldZone,
                                        QStringLiteral("getZoneSettings2"), {QString::fromStdString(zone)});
  if (!settings) return Result<ZoneSettings>::fail(settings.error());
  ZoneSettings result;
  result.target = settings.value().value(QStringLiteral("target")).toString().toStdString();
  result.ports = port_list(settings.value().value(QStringLiteral("ports")));
  for (const QString& service : unpack<QStringList>(settings.value().value(QStringLiteral("services"))))
    result.services.push_back(service.toStdString());
  return Result<ZoneSettings>::ok(std::move(result));
}

Result<std::vector<PortEntry>> FirewallBus::service_ports(const std::string& service) {
  auto settings = call_for<QVariantMap>(name_, kFirewalld, kFirewalldPath, kFirewalld,
                                        QStringLiteral("getServiceSettings2"), {QString::fromStdString(service)});
  if (!settings) return Result<std::vector<PortEntry>>::fail(settings.error());
  return Result<std::vector<PortEntry>>::ok(port_list(settings.value().value(QStringLiteral("ports"))));
}

// At runtime the zone interface takes the zone name first and addPort a fourth argument, the
// time-out, 0 here; permanently the zone's config object is looked up and its methods take only
// port and protocol.
ErrorText FirewallBus::open_port(const std::string& zone, const PortEntry& port, bool permanent) {
  const QString zone_name = QString::fromStdString(zone);
  const QString number = QString::fromStdString(port.port);
  const QString protocol = QString::fromStdString(port.protocol);
  QString path = kFirewalldPath;
  QString interface = kFirewalldZone;
  QList<QVariant> query{zone_name, number, protocol};
  QList<QVariant> add{zone_name, number, protocol, 0};
  if (permanent) {
    auto config = call_for<QDBusObjectPath>(name_, kFirewalld, kFirewalldConfigPath, kFirewalldConfig,
                                            QStringLiteral("getZoneByName"), {zone_name});
    if (!config) return config.error();
    path = config.value().path();
    interface = kFirewalldConfigZone;
    query = {number, protocol};
    add = {number, protocol};
  }
  // Querying first leaves an open port untouched; only a closed one is added.
  auto open = call_for<bool>(name_, kFirewalld, path, interface, QStringLiteral("queryPort"), query);
  if (!open) return open.error();
  if (open.value()) return std::nullopt;
  // addPort's reply carries nothing needed, so the plain call is used instead of call_for.
  auto added = call(name_, kFirewalld, path, interface, QStringLiteral("addPort"), add);
  if (!added && !already_enabled(added.error())) return added.error();
  return std::nullopt;
}

ErrorText FirewallBus::bind_interface(const std::string& zone, const std::string& interface_name) {
  const QString zone_name = QString::fromStdString(zone);
  const QString name = QString::fromStdString(interface_name);
  // The runtime change comes first; if a later permanent step fails, the runtime binding stays in
  // place and that step's error is returned.
  auto runtime = call(name_, kFirewalld, kFirewalldPath, kFirewalldZone, QStringLiteral("changeZoneOfInterface"),
                      {zone_name, name});
  if (!runtime) return runtime.error();
  // Permanently an interface belongs to one zone: out of its old one first.
  auto old_zone = call_for<QString>(name_, kFirewalld, kFirewalldConfigPath, kFirewalldConfig,
                                    QStringLiteral("getZoneOfInterface"), {name});
  if (!old_zone) return old_zone.error();
  // Already permanently in the target zone: nothing more to do. An empty old zone means no zone
  // holds it, so only the add below runs.
  if (old_zone.value() == zone_name) return std::nullopt;
  if (!old_zone.value().isEmpty()) {
    auto old_config = call_for<QDBusObjectPath>(name_, kFirewalld, kFirewalldConfigPath, kFirewalldConfig,
                                                QStringLiteral("getZoneByName"), {old_zone.value()});
    if (!old_config) return old_config.error();
    auto removed = call(name_, kFirewalld, old_config.value().path(), kFirewalldConfigZone,
                        QStringLiteral("removeInterface"), {name});
    if (!removed) return removed.error();
  }
  auto config = call_for<QDBusObjectPath>(name_, kFirewalld, kFirewalldConfigPath, kFirewalldConfig,
                                          QStringLiteral("getZoneByName"), {zone_name});
  if (!config) return config.error();
  auto added = call(name_, kFirewalld, config.value().path(), kFirewalldConfigZone, QStringLiteral("addInterface"), {name});
  if (!added && !already_enabled(added.error())) return added.error();
  return std::nullopt;
}

// An invalid reply, such as a broken connection, counts as not running.
bool FirewallBus::network_manager_running() {
  const QDBusReply<bool> registered = connection(name_).interface()->isServiceRegistered(kNetworkManager);
  return registered.isValid() && registered.value();
}

Result<std::vector<ManagedConnection>> FirewallBus::managed_connections() {
  using R = Result<std::vector<ManagedConnection>>;
  const QString active_interface = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
  // Any failed property read fails the whole list, not just the one connection.
  auto active = nm_property<QList<QDBusObjectPath>>(name_, kNetworkManagerPath, kNetworkManager,
                                                 QStringLiteral("ActiveConnections"));
  if (!active) return R::fail(active.error());
  std::vector<ManagedConnection> result;
  for (const QDBusObjectPath& path : active.value()) {
    auto type = nm_property<QString>(name_, path.path(), active_interface, QStringLiteral("Type"));
    if (!type) return R::fail(type.error());
    // Only Ethernet and Wi-Fi connections qualify; others are skipped.
    if (type.value() != QStringLiteral("802-3-ethernet") && type.value() != QStringLiteral("802-11-wireless")) continue;
    auto flags = nm_property<unsigned>(name_, path.path(), active_interface, QStringLiteral("StateFlags"));
    if (!flags) return R::fail(flags.error());
    // Connections NetworkManager took over rather than activated itself are skipped.
    if (flags.value() & kActivationExternal) continue;
    auto settings_path = nm_property<QDBusObjectPath>(name_, path.path(), active_interface, QStringLiteral("Connection"));
    // Both properties are read before either is checked; when both fail, the settings path's error
    // is the one reported.
    auto devices = nm_property<QList<QDBusObjectPath>>(name_, path.path(), active_interface, QStringLiteral("Devices"));
    if (!settings_path) return R::fail(settings_path.error());
    if (!devices) return R::fail(devices.error());
    ManagedConnection connection{settings_path.value().path().toStdString(), {}};
    // A connection needs at least one device, and every one of its devices must be managed; one
    // unmanaged device excludes it.
    bool managed = !devices.value().isEmpty();
    for (const QDBusObjectPath& device : devices.value()) {
      auto device_managed = nm_property<bool>(name_, device.path(), kNetworkManagerDevice, QStringLiteral("Managed"));
      if (!device_managed) return R::fail(device_managed.error());
      auto interface_name = nm_property<QString>(name_, device.path(), kNetworkManagerDevice, QStringLiteral("IpInterface"));
      if (!interface_name) return R::fail(interface_name.error());
      managed = managed && device_managed.value();
      connection.devices.push_back({device.path().toStdString(), interface_name.value().toStdString()});
    }
    if (managed) result.push_back(std::move(connection));
  }
  return R::ok(std::move(result));
}

ErrorText FirewallBus::set_connection_zone(const ManagedConnection& managed, const std::string& zone) {
  const QString path = QString::fromStdString(managed.settings_path);
  const QString settings_interface = QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
  // The full settings are read and written back whole, so only the zone key changes; the other
  // sections reach Update2 as read.
  auto settings = call_for<ConnectionSettings>(name_, kNetworkManager, path, settings_interface, QStringLiteral("GetSettings"));
  if (!settings) return settings.error();
  ConnectionSettings changed = settings.value();
  changed[QStringLiteral("connection")][QStringLiteral("zone")] = QString::fromStdString(zone);
  auto updated = call(name_, kNetworkManager, path, settings_interface, QStringLiteral("Update2"),
                      {QVariant::fromValue(changed), kUpdateToDisk, QVariantMap{}});
  if (!updated) return updated.error();
  for (const ManagedDevice& device : managed.devices) {
    auto reapplied = call(name_, kNetworkManager, QString::fromStdString(device.path),
                          kNetworkManagerDevice, QStringLiteral("Reapply"),
                          {QVariant::fromValue(ConnectionSettings{}), qulonglong{0}, 0u});
    if (!reapplied) return reapplied.error();
  }
  return std::nullopt;
}

namespace {

// Runs in the forked child before exec: only async-signal-safe calls.
[[noreturn]] void exec_detached(const char* program, char* const* argv, int error_fd) {
  // Standard input, output and error all become /dev/null; when open returns one of 0–2 itself,
  // that descriptor is kept, since it is now a standard stream.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int target = 0; target < 3; ++target) ::dup2(null, target);
    if (null > 2) ::close(null);
  }
  // Every other descriptor closes at exec, whoever opened it without the flag.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The child inherits the parent's blocked signals and an ignored SIGPIPE across exec; both are
  // reset so the program starts with default signal handling.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(program, argv, environ);
  // Saved before write can change errno. The status pipe carries only this number: exec failed
  // with it, and exit code 127 follows.
  const int error_number = errno;
  (void)!::write(error_fd, &error_number, sizeof error_number);
  ::_exit(127);
}

// Starts the program detached from this process's descriptors; its id.
Result<int> spawn(const fs::path& program, std::vector<std::string> arguments) {
  // Both ends are close-on-exec: a successful exec closes the write end, so the parent's read sees
  // end-of-file; a failed exec writes errno first.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return Result<int>::fail(os_error_text(errno));
  const UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);
  // The program's path becomes argv[0]; the argv pointers point into these strings, which stay
  // alive in the parent until return and are copied into the child by fork.
  arguments.insert(arguments.begin(), program.string());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Built before fork so the child only needs c_str, not an allocation.
  const std::string path = program.string();
  const pid_t pid = ::fork();
  if (pid < 0) return Result<int>::fail(os_error_text(errno));
  if (pid == 0) exec_detached(path.c_str(), argv.data(), status_write.get());
  // The parent's copy of the write end must close, or the read below would block even after the
  // child's exec succeeded.
  status_write.close();
  int error_number = 0;
  ssize_t got;
  do {
    got = ::read(status_read.get(), &error_number, sizeof error_number);
  } while (got < 0 && errno == EINTR);
  // A full number means exec failed: the child is reaped so it leaves no zombie, and its errno
  // becomes the error text.
  if (got == static_cast<ssize_t>(sizeof error_number)) {
    wait_and_reap(pid);
    return Result<int>::fail(os_error_text(error_number));
  }
  return Result<int>::ok(pid);
}

}  // namespace

Result<ElevatedProcess> start_elevated(const fs::path& program, const std::vector<std::string>& arguments) {
  using R = Result<ElevatedProcess>;
  // Already root: the program is started directly, with through_pkexec false.
  if (::geteuid() == 0) {
    auto pid = spawn(program, arguments);
    if (!pid) return R::fail(pid.error());
    return R::ok(ElevatedProcess{pid.value(), false});
  }
  // pkexec gets the program's absolute path, then its arguments; spawn puts pkexec's own path in
  // front as argv[0].
  std::vector<std::string> pkexec_arguments{program.string()};
  pkexec_arguments.insert(pkexec_arguments.end(), arguments.begin(), arguments.end());
  auto pid = spawn("/usr/bin/pkexec", std::move(pkexec_arguments));
  if (!pid) return R::fail(pid.error());
  return R::ok(ElevatedProcess{pid.value(), true});
}

std::optional<std::int32_t> wait_and_reap(int pid) {
  int status = 0;
  // Retries while a signal interrupts the wait; any other failure returns nothing.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  // Without options waitpid returns only for a finished child, so a child that did not exit was
  // killed by a signal: SIGKILL (9) gives 137.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

ErrorText open_network_settings() {
  // Folders are tried in order; the first executable editor found is started and the rest are not
  // looked at.
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const fs::path editor = fs::path(folder) / "nm-connection-editor";
    if (::access(editor.c_str(), X_OK) != 0) continue;
    auto pid = spawn(editor, {});
    if (!pid) return pid.error();
    // A detached thread waits for the editor so it is reaped when it exits, without blocking the
    // caller.
    std::thread([pid = pid.value()] { wait_and_reap(pid); }).detach();
    return std::nullopt;
  }
  // Reached when no folder holds an executable editor; the text says it is not installed.
  return std::string("nm-connection-editor ist nicht installiert");
}

}  // namespace win
