#pragma once

// Where the firewall verdict and the elevated firewall set-up come from: the
// desktop's firewall manager behind one interface, so that the status check
// and the set-up stay the same whichever backend answers. The check calls the
// backend on its worker thread, the set-up on the UI thread; tests install a
// backend of their own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "events.h"

// The fixed verdict texts of a firewall status.
namespace firewall_message {
inline constexpr std::string_view kAllowed = "Firewall-Freigabe aktiv. iPhone und iPad können verbinden.";
inline constexpr std::string_view kBlocked =
    "Die Windows-Firewall blockiert den Empfänger (Block-Regel). Über „Firewall einrichten“ beheben.";
inline constexpr std::string_view kMissingRule =
    "Firewall-Freigabe fehlt. Über „Firewall einrichten“ freigeben. Windows fragt nach Administratorrechten.";
inline constexpr std::string_view kPublicNetwork =
    "Dein Netzwerk ist als „Öffentlich“ eingestuft. Über „Netzwerk freigeben“ als privates Heimnetz einstufen.";
inline constexpr std::string_view kCheckFailed =
    "Firewall-Status nicht prüfbar. Falls die Verbindung nicht klappt: „Firewall einrichten“.";
inline constexpr std::string_view kCheckNotStarted = "Die Firewall-Prüfung konnte nicht starten. Bitte Diagnose öffnen.";
// The set-up's launch errors: the helper could not be started, or the user
// dismissed the request for administrator rights.
inline constexpr std::string_view kSetupNotStarted = "Windows konnte die Firewall-Einrichtung nicht starten.";
inline constexpr std::string_view kSetupCancelled = "Firewall-Einrichtung wurde im Windows-Dialog abgebrochen.";
}  // namespace firewall_message

enum class FirewallVerdict { Allowed, Blocked, MissingRule };

// The status of a finished check: `private_active` tells whether a domain or
// private network profile is active.
FirewallStatus firewall_verdict_status(FirewallVerdict verdict, bool private_active, std::string detail);
// The status of a check that could not decide: both states unknown.
FirewallStatus undetermined_firewall_status(std::string_view message, std::string detail);

class FirewallBackend {
 public:
  virtual ~FirewallBackend() = default;
  // Worker thread: whether senders reach the receiver program at `receiver`.
  // A failure is a status with both states unknown, never an exception.
  virtual FirewallStatus check(const std::filesystem::path& receiver) = 0;
  // UI thread: starts `program` with administrator rights and the arguments
  // "--configure-firewall" (and "--make-private"), and a waiter that posts
  // one FirewallSetupDone with the helper's exit code. When nothing could be
  // started, the fixed launch-error text instead, and nothing is posted.
  virtual std::optional<std::string_view> start_setup(const std::filesystem::path& program, bool make_private) = 0;
};

// The backend in use: firewalld and pkexec until a test installs another.
std::shared_ptr<FirewallBackend> firewall_backend();
// Replaces the backend in use (UI thread) and returns the one it replaced.
// Checks already running keep the backend they started with.
std::shared_ptr<FirewallBackend> install_firewall_backend(std::shared_ptr<FirewallBackend> backend);
