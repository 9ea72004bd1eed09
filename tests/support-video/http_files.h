/*
 * Serves files from one folder over loopback: the constructor binds an ephemeral port and starts
 * accept_all on its own thread, which records each accepted socket and its answering thread under
 * mutex_. answer reads headers up to the blank line, maps the request path onto folder_, and
 * streams the whole file or the asked-for range. address_of builds the URLs that point back here.
 * The destructor unblocks and joins accept_all before walking clients_ and threads_, so neither
 * list grows while it is torn down.
 */
#pragma once
// A web server on 127.0.0.1 for the renderer's player tests: the player
// fetches web addresses only, so the files it plays are served here. It
// answers GET for any file under its folder by its path, whole or by one
// byte range ("Range: bytes=a-" or "a-b", as the player's source asks for
// seeking), one request per connection. Each connection has its own thread;
// the destructor closes every socket and joins them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class http_file_server {
  public:
    explicit http_file_server(std::filesystem::path folder) : folder_(std::move(folder)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The zeroed address asks for port 0, so the kernel picks a free port; getsockname then
        // reads back which one.
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            // On failure port_ stays 0 and no accepter thread starts, so address_of returns empty
            // strings.
            return;
        }
        port_ = ntohs(address.sin_port);
        accepter_ = std::thread([this] { accept_all(); });
    }
    ~http_file_server() {
        // Shutting the listener down makes the blocked accept fail, which is the only way
        // accept_all's loop ends.
        shutdown(listener_, SHUT_RDWR);
        if (accepter_.joinable()) accepter_.join();
        close(listener_);
        std::lock_guard lock(mutex_);
        for (int fd : clients_) shutdown(fd, SHUT_RDWR);
        // Shutting each client down first wakes any answer thread blocked in recv or send, so
        // these joins can finish.
        for (auto &t : threads_) t.join();
        for (int fd : clients_) close(fd);
    }
    http_file_server(const http_file_server &) = delete;
    http_file_server &operator=(const http_file_server &) = delete;

    // The address of a file under the folder; empty when the server did not start.
    std::string address_of(const std::filesystem::path &file) const {
        if (!port_) return {};
        return "http://127.0.0.1:" + std::to_string(port_) + "/" +
               std::filesystem::relative(file, folder_).generic_string();
    }

  private:
    void accept_all() {
        for (;;) {
            int fd = accept(listener_, nullptr, nullptr);
            // Reached after the destructor shuts the listener down.
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            clients_.push_back(fd);
            threads_.emplace_back([this, fd] { answer(fd); });
        }
    }

    static bool send_all(int fd, const char *data, size_t size) {
        while (size > 0) {
            // MSG_NOSIGNAL makes a peer that closed early return an error here instead of raising
            // SIGPIPE.
            ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    }

    void answer(int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<size_t>(got));
        }
        // For "GET /a/b.ts HTTP/1.1", path_start is 4 and the substring skips the leading slash,
        // giving "a/b.ts".
        size_t path_start = request.find(' ') + 1;
        std::string path = request.substr(path_start + 1, request.find(' ', path_start) - path_start - 1);
        std::ifstream file(folder_ / path, std::ios::binary);
        if (path.find("..") != std::string::npos || !file) {
            const char missing[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(fd, missing, sizeof missing - 1);
            return;
        }
        // last defaults to the final byte, so "Range: bytes=100-" on a 1000-byte file, where
        // sscanf fills only first, gives bytes 100-999 and Content-Length 900.
        unsigned long long size = std::filesystem::file_size(folder_ / path), first = 0, last = size - 1;
        size_t range = request.find("Range: bytes=");
        bool partial = range != std::string::npos &&
                       sscanf(request.c_str() + range, "Range: bytes=%llu-%llu", &first, &last) >= 1;
        // An end past the file is clamped to its last byte, so Content-Length and Content-Range
        // stay within the file.
        if (last >= size) last = size - 1;
        std::string head = std::string(partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
                           "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nConnection: close\r\n" +
                           "Content-Length: " + std::to_string(last + 1 - first) + "\r\n";
        if (partial) {
            head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                    std::to_string(size) + "\r\n";
        }
        head += "\r\n";
        if (!send_all(fd, head.data(), head.size())) return;
        file.seekg(static_cast<std::streamoff>(first));
        // Stops when the range is sent, when the stream fails, or when a send fails; gcount gives
        // the bytes actually read.
        for (unsigned long long left = last + 1 - first; left > 0 && file;) {
            file.read(buffer, static_cast<std::streamsize>(std::min<unsigned long long>(left, sizeof buffer)));
            if (!send_all(fd, buffer, static_cast<size_t>(file.gcount()))) return;
            left -= static_cast<unsigned long long>(file.gcount());
        }
    }

    std::filesystem::path folder_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread accepter_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> threads_;
};
