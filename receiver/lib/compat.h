#pragma once
// The receiver's one layer over the operating system services that the engine
// and the program were designed around (console events, random source, socket
// start-up, host and adapter facts). Everything else calls these, never the
// system directly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Console control events, numbered as the console handler expects them.
enum {
    COMPAT_CTRL_C_EVENT = 0,
    COMPAT_CTRL_CLOSE_EVENT = 2,
    COMPAT_CTRL_SHUTDOWN_EVENT = 6,
};

// The handler runs on a thread of its own (never in signal context) and
// returns whether it handled the event. SIGINT is Ctrl-C, SIGHUP a console
// close and SIGTERM a shut-down. Must be called before any other thread exists,
// so that every later thread inherits the blocked signal mask. Returns false
// when the handler cannot be installed.
typedef bool (*compat_console_handler_t)(int event);
bool compat_set_console_handler(compat_console_handler_t handler);

// Has every heap block of 128 KiB or more mapped on its own and given back to
// the system when freed, as the Windows heap does with large blocks. Otherwise
// glibc raises that limit once such a block is freed, and the decoded frames
// of ended sessions stay, freed but held, in the heaps of the threads that
// allocated them (a frame set per heap, 17 MiB at 720p). Called once at
// start-up, before any other thread.
void compat_unmap_large_blocks();

// Fills the buffer from the system's random source; false on failure.
bool compat_random_bytes(void *buf, size_t len);

// Socket library start-up and clean-up (nothing to do on this platform).
int compat_socket_startup(int major, int minor);
void compat_socket_cleanup();

// Text of a socket error code, first line only. Uses a per-thread buffer:
// several threads log socket errors at once.
const char *compat_socket_strerror(int code);
// The last socket error code of this thread.
int compat_last_socket_error();
// Bytes written to a connected stream socket that its peer has not
// acknowledged yet, sent or not; -1 when the system cannot tell.
long compat_socket_unacknowledged_bytes(int sock);

// The computer's host name; false when it cannot be read.
bool compat_get_hostname(char *out, size_t size);

// Hardware address of the first adapter that is up, has a 6-byte address and
// is of Ethernet or wireless type; false when there is none.
bool compat_get_adapter_hwaddr(uint8_t out[6]);

// Kernel receive timestamps of a UDP socket (and the interface of arrival).
// Returns false when the socket cannot deliver them; the caller then uses a
// plain receive.
bool compat_enable_kernel_timestamps(int sock, bool ipv6);
// Receives one datagram with its control data. kernel_ns gets the kernel's
// real-time receive timestamp in nanoseconds since 1970 (0 when the datagram
// carried none), if_index the interface of arrival (0 when unknown). Returns
// the byte count or -1 with errno set.
long compat_recv_timestamped(int sock, void *buf, size_t len, void *from, unsigned int *fromlen,
                             uint64_t *kernel_ns, unsigned int *if_index);
// The real-time clock in nanoseconds since 1970.
uint64_t compat_realtime_ns();
// A clock for intervals in nanoseconds, unmoved by changes of the system time.
uint64_t compat_monotonic_ns();

// The engine's name for compat_socket_strerror: text of a socket error code,
// first line only, in a per-thread buffer.
const char *wsa_strerror(int code);

// Interface types of the adapter list, numbered as the system's adapter
// records number them.
enum {
    COMPAT_IF_TYPE_OTHER = 1,
    COMPAT_IF_TYPE_ETHERNET = 6,
    COMPAT_IF_TYPE_PPP = 23,
    COMPAT_IF_TYPE_SOFTWARE_LOOPBACK = 24,
    COMPAT_IF_TYPE_IEEE80211 = 71,
    COMPAT_IF_TYPE_TUNNEL = 131,
};

struct compat_ipv4_address {
    uint32_t address;        // network byte order
    unsigned prefix_length;  // 0..32
};

// One entry of the IPv4 adapter list with gateways.
struct compat_adapter {
    std::string name;  // the kernel interface name (friendly name and description in one)
    unsigned if_type;  // COMPAT_IF_TYPE_*
    bool up;           // administratively up with a working link
    bool multicast;    // multicast enabled
    bool has_gateway;  // a default route with a gateway leaves through it
    std::vector<compat_ipv4_address> ipv4;  // unicast addresses in the order the system lists them
};

// The adapters in the system's order; false when the list cannot be read.
bool compat_get_ipv4_adapters(std::vector<compat_adapter> &out);

// Outcome of a non-blocking read of the standard input.
enum compat_stdin_result {
    COMPAT_STDIN_DATA,    // bytes were read
    COMPAT_STDIN_EMPTY,   // nothing waiting
    COMPAT_STDIN_CLOSED,  // end of file: the writer closed its end (or there is no standard input)
    COMPAT_STDIN_FAILED,  // the input could not be read this time
};

// Reads what is waiting on standard input, at most max bytes, without ever
// blocking; *got is the byte count read (0 unless COMPAT_STDIN_DATA).
compat_stdin_result compat_read_stdin(void *buf, size_t max, size_t *got);

// The ids of this process's threads, as the system lists them now, and the
// calling thread's.
std::vector<long> compat_thread_ids();
long compat_current_thread_id();

// What the system says of one thread of this process now.
struct compat_thread_state {
    bool gone = true;      // it has ended (or never was)
    std::string name;      // as the thread named itself; the system keeps 15 characters
    bool polling = false;  // it waits for input in a poll (as a main loop does)
    // Whether the system tells what the thread waits in (where it keeps that
    // to itself, polling stays false and tells nothing).
    bool wait_known = false;
    // The address it sleeps on in a wait on a lock or a condition, 0 in any
    // other wait and while it runs.
    std::uintptr_t sleeps_on = 0;
};
compat_thread_state compat_thread_state_of(long id);

// Wakes every thread of this process that sleeps on the address in a wait
// on a lock or a condition (compat_thread_state::sleeps_on). Each takes it
// for a spurious wake-up, which every such wait allows for: it looks at
// what it waits for and sleeps again if that has not come. Nothing at the
// address is read or written, so an address no longer in use is harmless.
void compat_wake_sleepers(std::uintptr_t address);
