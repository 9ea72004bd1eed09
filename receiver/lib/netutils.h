#pragma once
// Socket start-up, listening sockets and address helpers of the engine.
#include <sys/socket.h>
#include <cstdint>

int netutils_init();
void netutils_cleanup();
// Creates a TCP or UDP socket of the given family with address reuse, bound to
// the any-address at *port (0 lets the system choose); writes the bound port
// back. Returns the socket or -1 (the socket error stays in errno).
int netutils_init_socket(unsigned short *port, int use_ipv6, int use_udp);
// Raw address bytes inside an IPv4 or IPv6 socket address; an IPv4-mapped IPv6
// address counts as IPv4. Null and length 0 for another family.
unsigned char *netutils_get_address(void *sockaddr, int *length, unsigned int *zone_id, unsigned short *port);
// Resolves a numeric or named host of the given family into *addr; returns the
// copied length or -1.
int netutils_parse_address(int family, const char *src, void *addr, int addrlen);
