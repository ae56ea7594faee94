// vexnfdrv: the filter-driver stand-in for POSIX.  Serves the filter device
// under both of its names as Unix-domain sockets in the device folder and
// runs every request through the driver core.
//
//   vexnfdrv [--dir DIR] [--detach]   run the driver (until SIGTERM/SIGINT)
//   vexnfdrv --status [--dir DIR]     print the running driver's state (the core's
//                                     report, then the daemon's own lines)
//
// DIR defaults to the library's device folder: the setting VEX_DEVICE_DIR, else the
// folder of this account (/run for root, the private runtime folder, /tmp last).
// With --detach the program returns once the device sockets listen and
// prints the driver's process id; the driver keeps running in a session of
// its own.  The device folder must be private to the user (made with mode
// 0700 when missing); the driver refuses any other.  The setting
// VEXNFDRV_EXIT_ON_CODE=<code> makes the driver exit without a reply when a
// request with that control code arrives (tests use it to lose the driver in
// the middle of a request).  VEXNFDRV_IDLE_EXIT_MS=<ms> makes it stop once no
// connection has been open for that long (drivers that test programs start
// end with them).  The driver also stops when its device sockets are removed.
//
// Bounds: at most VEXNFDRV_MAX_CONNECTIONS connections are served as
// handles at once (default 64); the greeting of one more refuses it with
// error 1450, and its open fails with that.  A few connections beyond the
// bound are kept open after that greeting for one status request (the
// status query reads past the refusal), so that --status answers while the
// handles are all taken.  The input and output buffers of the requests
// being served hold at most VEXNFDRV_MAX_IN_FLIGHT bytes together (default
// 160 MiB, room for two of the largest rule sets with their read-backs).
// Input bytes count as they arrive and the receive buffer grows with them;
// the output counts once the input is in.  A request that would go beyond
// fails with 1450 (its input is taken off the socket unread, so the
// connection goes on), and the others are served.  Beside these, each
// connection keeps at most a 1 MiB reply buffer.
//
// Time-outs: a request must arrive whole within VEXNFDRV_REQUEST_TIMEOUT_MS
// of its first byte (default 5000), and its reply must be taken within as
// long again; a connection with no request under way is closed after
// VEXNFDRV_IDLE_TIMEOUT_MS (default 60000), with a Farewell first, so that
// the client's next request goes on a new connection.  A status connection
// beyond the bound that does not ask within the request time-out is closed
// too.  Waiting for the driver core counts towards neither.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nfdrv_core.h"
#include "nfdrv_status.h"
#include "platform/posix/devsock_client.h"
#include "platform/posix/private_folder.h"

namespace {

namespace ds = plat::devsock;
using Clock = std::chrono::steady_clock;

const char* const kDeviceNames[] = {NFDRV_DEVICE_NAME, NFDRV_GLOBAL_DEVICE_NAME};
constexpr int kSocketBufferBytes = 4 << 20;

// --- Memory of the core ----------------------------------------------------
// A freed rule set is kept (one block) and reused as the next receive buffer,
// so that replacing a large set again touches memory that is already mapped.
struct Memory {
    std::mutex mutex;
    void* spare = nullptr;
    size_t spareSize = 0;

    // A block of at least `size` bytes; *got gets its whole size.
    void* Take(size_t size, size_t* got) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (spare != nullptr && spareSize >= size) {
                void* block = spare;
                *got = spareSize;
                spare = nullptr;
                spareSize = 0;
                return block;
            }
        }
        *got = size;
        return std::malloc(size == 0 ? 1 : size);
    }
    void Give(void* block, size_t size) {
        std::lock_guard<std::mutex> hold(mutex);
        if (size > spareSize) {
            std::free(spare);
            spare = block;
            spareSize = size;
        } else {
            std::free(block);
        }
    }
};

Memory g_memory;
std::mutex g_coreMutex;
NfDrvCore g_core;
uint32_t g_exitOnCode = 0;
bool g_exitOnCodeSet = false;
std::atomic<int> g_connections{0};

// --- Bounds ------------------------------------------------------------------------
constexpr long kDefaultMaxConnections = 64;
constexpr long kStatusRoom = 4;  // status connections beyond the bound
constexpr uint64_t kDefaultMaxInFlight = 160ull << 20;
constexpr long kDefaultRequestTimeoutMs = 5000;
constexpr long kDefaultIdleTimeoutMs = 60000;
// The receive buffer of an input on the socket starts at this size and
// doubles as the bytes arrive.
constexpr size_t kFirstInputBlock = 64u << 10;
constexpr uint32_t kErrorNoSystemResources = 1450;  // ERROR_NO_SYSTEM_RESOURCES
constexpr uint32_t kErrorNoAccess = 998;             // ERROR_NOACCESS: input that cannot be read
long g_maxConnections = kDefaultMaxConnections;
std::chrono::milliseconds g_requestTimeout{kDefaultRequestTimeoutMs};
std::chrono::milliseconds g_idleTimeout{kDefaultIdleTimeoutMs};
std::atomic<long> g_open{0};        // connections served as handles, status ones too
std::atomic<long> g_statusOpen{0};  // status connections beyond the bound
std::atomic<uint64_t> g_refusedConnections{0};
std::atomic<uint64_t> g_refusedRequests{0};
std::atomic<uint64_t> g_timedOut{0};      // connections closed by a time-out
std::atomic<uint64_t> g_sharedInputs{0};  // inputs copied out of a shared memory file

// Bytes of request buffers in flight, against their bound.
class InFlight {
public:
    void SetLimit(uint64_t limit) { limit_ = limit; }
    uint64_t Limit() const { return limit_; }
    bool Reserve(uint64_t bytes) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (bytes > limit_ - used_) return false;
        used_ += bytes;
        return true;
    }
    void Release(uint64_t bytes) {
        std::lock_guard<std::mutex> hold(mutex_);
        used_ -= bytes;
    }
    uint64_t Used() {
        std::lock_guard<std::mutex> hold(mutex_);
        return used_;
    }

private:
    std::mutex mutex_;
    uint64_t limit_ = kDefaultMaxInFlight;
    uint64_t used_ = 0;
};

InFlight g_inFlight;

// The bytes one request holds in flight, grown part by part and given back
// when the request ends.
class Reservation {
public:
    Reservation() = default;
    ~Reservation() { g_inFlight.Release(bytes_); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    bool Add(uint64_t bytes) {
        if (!g_inFlight.Reserve(bytes)) return false;
        bytes_ += bytes;
        return true;
    }

private:
    uint64_t bytes_ = 0;
};

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// --- Deadlines -------------------------------------------------------------------
// Each connection's deadline, watched by the listening loop: a connection
// past it is shut down, which ends whatever its thread waits for on it.
// A connection leaves the table before its socket is closed, so that the
// loop never shuts down a socket number taken again by another.
class Deadlines {
public:
    static constexpr Clock::time_point kNone = Clock::time_point::max();

    uint64_t Add(int fd, Clock::time_point deadline) {
        std::lock_guard<std::mutex> hold(mutex_);
        entries_.push_back({++last_, fd, deadline, false});
        return last_;
    }
    // idle: no request is under way; such a connection gets a Farewell
    // before it is shut down.
    void Set(uint64_t id, Clock::time_point deadline, bool idle = false) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (Entry& e : entries_) {
            if (e.id != id) continue;
            e.deadline = deadline;
            e.idle = idle;
        }
    }
    void Remove(uint64_t id) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].id != id) continue;
            entries_[i] = entries_.back();
            entries_.pop_back();
            return;
        }
    }
    // Shuts down the connections past their deadline; the next deadline.
    Clock::time_point Expire(Clock::time_point now) {
        std::lock_guard<std::mutex> hold(mutex_);
        Clock::time_point next = kNone;
        for (Entry& e : entries_) {
            // An idle connection whose request has begun to arrive is left
            // to its thread, which gives it the request time-out now.
            if (e.deadline <= now && e.idle && Readable(e.fd)) continue;
            if (e.deadline <= now) {
                ++g_timedOut;
                // Never waits: a client that left a reply unread gets none.
                const ds::Farewell farewell{ds::kFarewellMagic};
                if (e.idle) ::send(e.fd, &farewell, sizeof farewell, MSG_DONTWAIT | MSG_NOSIGNAL);
                ::shutdown(e.fd, SHUT_RDWR);
                e.deadline = kNone;
            } else if (e.deadline < next) {
                next = e.deadline;
            }
        }
        return next;
    }

private:
    struct Entry {
        uint64_t id;
        int fd;
        Clock::time_point deadline;
        bool idle;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    uint64_t last_ = 0;
};

Deadlines g_deadlines;

void* HostAllocate(void*, size_t size) { return std::malloc(size == 0 ? 1 : size); }
void HostFree(void*, void* block, size_t size) { g_memory.Give(block, size); }

// --- Socket helpers ------------------------------------------------------------
bool WriteAll(int fd, const void* data, size_t size) { return ds::SendAll(fd, data, size) == ds::Io::kDone; }

// Waits until the connection has a byte to read, or is shut down or closed.
void WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// The status report (nfdrv_status.h); open handles of clients.  A connection
// that asks for the status stops counting as a handle when it asks, so that a
// status connection closed a moment ago is never counted by the next report.
std::string StatusText() {
    std::lock_guard<std::mutex> hold(g_coreMutex);
    uint32_t connections = static_cast<uint32_t>(g_connections.load());
    std::string text(4096, '\0');
    for (;;) {
        uint32_t length = NfDrvStatusText(&g_core, static_cast<uint64_t>(::getpid()), connections, &text[0],
                                          static_cast<uint32_t>(text.size()));
        bool fits = length <= text.size();
        text.resize(length);
        if (fits) break;
    }
    // The daemon's own lines: what its bounds refused, what is in flight.
    text += "refused_connections=" + std::to_string(g_refusedConnections.load()) + "\n";
    text += "refused_requests=" + std::to_string(g_refusedRequests.load()) + "\n";
    text += "timed_out=" + std::to_string(g_timedOut.load()) + "\n";
    text += "in_flight=" + std::to_string(g_inFlight.Used()) + "\n";
    text += "shared_inputs=" + std::to_string(g_sharedInputs.load()) + "\n";
    return text;
}

// A request's input as it arrived.
struct InputBlock {
    uint8_t* data = nullptr;
    size_t size = 0;  // of the block; the input is the request's InputLength
};

enum class Taken { kDone, kLost, kUnreadable, kOverBound };

// Takes the input of a request into a block of the core's memory, counting
// it in flight as it arrives.  kUnreadable: a shared file that does not hold
// it; kOverBound: the bound of bytes in flight was reached, the rest of the
// input is taken off the socket unread.  The block is given back unless the
// outcome is kDone.
Taken TakeInput(int fd, const ds::ReceivedRequest& received, ds::SharedView* view, Reservation* reservation,
                InputBlock* block) {
    const uint32_t length = received.Header.InputLength;
    if (received.Shared()) {
        // The bytes are all in the client's file: they count at once, and
        // nothing is allocated for a file that does not hold them.
        struct stat st {};
        if (!ds::SharedView::Holds(received.File, received.Where.Offset, length, &st)) return Taken::kUnreadable;
        if (!reservation->Add(length)) return Taken::kOverBound;
        block->data = static_cast<uint8_t*>(g_memory.Take(length, &block->size));
        if (block->data == nullptr) return Taken::kLost;
        // A shared input is copied out before anything looks at it: the
        // client could still write the file.
        if (ds::ReceiveInput(fd, received, view, block->data) == ds::Input::kDone) return Taken::kDone;
        g_memory.Give(block->data, block->size);
        return Taken::kUnreadable;
    }
    block->data = static_cast<uint8_t*>(g_memory.Take(std::min<size_t>(length, kFirstInputBlock), &block->size));
    if (block->data == nullptr) return Taken::kLost;
    Taken outcome = Taken::kDone;
    for (size_t have = 0; have < length;) {
        if (have == block->size) {
            const size_t grown = std::min<size_t>(length, 2 * block->size);
            void* larger = std::realloc(block->data, grown);
            if (larger == nullptr) {
                outcome = Taken::kLost;
                break;
            }
            block->data = static_cast<uint8_t*>(larger);
            block->size = grown;
        }
        ssize_t n = ::recv(fd, block->data + have, std::min<size_t>(block->size, length) - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            outcome = Taken::kLost;
            break;
        }
        have += static_cast<size_t>(n);
        if (!reservation->Add(static_cast<uint64_t>(n))) {
            ds::RequestHeader rest = received.Header;
            rest.InputLength = static_cast<uint32_t>(length - have);
            ds::ReceivedRequest remainder;
            remainder.Header = rest;
            outcome = ds::DiscardInput(fd, remainder) ? Taken::kOverBound : Taken::kLost;
            break;
        }
    }
    if (outcome != Taken::kDone) g_memory.Give(block->data, block->size);
    return outcome;
}

// One connection: one open handle of a client, or (statusOnly) a
// connection beyond the bound that may ask for the status once.  Any
// framing fault or time-out ends it.
void Serve(int fd, uint64_t id, bool statusOnly) {
    int size = kSocketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::vector<uint8_t> output;
    ds::SharedView view;            // the client's device buffer, mapped while it is the same
    bool counted = !statusOnly;     // a client's handle, until it asks for the status
    for (;;) {
        if (!statusOnly) {
            // Idle until the first byte of a request; the whole request must
            // follow within the request time-out.
            g_deadlines.Set(id, Clock::now() + g_idleTimeout, true);
            WaitReadable(fd);
            g_deadlines.Set(id, Clock::now() + g_requestTimeout);
        }
        ds::ReceivedRequest received;
        if (!ds::ReceiveRequest(fd, &received)) break;
        const ds::RequestHeader& request = received.Header;
        if (statusOnly && request.Kind != ds::kStatus) break;

        ds::ReplyHeader reply{ds::kReplyMagic, 0, 0};
        // A status reply is the report's few lines, whatever room it is given.
        const uint64_t capacity = request.Kind == ds::kStatus ? 0 : request.OutputCapacity;
        Reservation reservation;
        InputBlock input;
        Taken taken = Taken::kDone;
        if (uint64_t{request.InputLength} + capacity > g_inFlight.Limit()) {
            // Never fits: refused before any of it is read.
            taken = ds::DiscardInput(fd, received) ? Taken::kOverBound : Taken::kLost;
        } else if (request.InputLength != 0) {
            taken = TakeInput(fd, received, &view, &reservation, &input);
        }
        // The whole request is in; the core's lock is not the client's time.
        g_deadlines.Set(id, Deadlines::kNone);
        if (taken == Taken::kDone && !reservation.Add(capacity)) {
            if (input.data != nullptr) g_memory.Give(input.data, input.size);
            input.data = nullptr;
            taken = Taken::kOverBound;
        }
        if (taken == Taken::kLost) break;
        if (taken != Taken::kDone) {
            // Over the bound, or the client's file does not hold the input
            // it announced: the connection goes on.
            if (taken == Taken::kOverBound) ++g_refusedRequests;
            reply.Error = taken == Taken::kOverBound ? kErrorNoSystemResources : kErrorNoAccess;
            g_deadlines.Set(id, Clock::now() + g_requestTimeout);
            if (!WriteAll(fd, &reply, sizeof reply)) break;
            continue;
        }
        if (received.Shared()) ++g_sharedInputs;
        if (g_exitOnCodeSet && request.Kind != ds::kStatus && request.Code == g_exitOnCode) _exit(3);

        int adopted = 0;
        if (request.Kind == ds::kStatus) {
            if (counted) {
                counted = false;
                --g_connections;
            }
            std::string text = StatusText();
            output.assign(text.begin(), text.end());
            if (output.size() > request.OutputCapacity) {
                reply.Error = NFDRV_ERROR_INSUFFICIENT_BUFFER;
            } else {
                reply.Returned = static_cast<uint32_t>(output.size());
            }
        } else {
            if (output.size() < request.OutputCapacity) output.resize(request.OutputCapacity);
            NfDrvRequest core{request.Code,        request.Access,
                              input.data,          request.InputLength,
                              request.OutputCapacity ? output.data() : nullptr,
                              request.OutputCapacity, 1};
            std::lock_guard<std::mutex> hold(g_coreMutex);
            reply.Error = NfDrvCoreDispatch(&g_core, &core, &reply.Returned, &adopted);
        }
        if (input.data != nullptr && !adopted) g_memory.Give(input.data, input.size);
        // The reply must be taken within the request time-out as well.
        g_deadlines.Set(id, Clock::now() + g_requestTimeout);
        if (!WriteAll(fd, &reply, sizeof reply) || !WriteAll(fd, output.data(), reply.Returned)) break;
        if (statusOnly) break;
        // Do not keep a large read-back buffer for the life of the connection.
        if (output.capacity() > (1u << 20)) std::vector<uint8_t>().swap(output);
    }
    g_deadlines.Remove(id);
    ::close(fd);
    // The slot is free before the handle stops counting: whoever sees the
    // count fall can open again.
    --(statusOnly ? g_statusOpen : g_open);
    if (counted) --g_connections;
}

// --- Listening ------------------------------------------------------------------
struct Listener {
    std::string path;
    int fd = -1;
};

bool Listen(const std::string& directory, std::vector<Listener>* listeners) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "vexnfdrv: cannot create %s: %s\n", directory.c_str(), std::strerror(errno));
        return false;
    }
    // Clients refuse a folder that others could change; so does the driver.
    if (!plat::posix::IsPrivateFolder(directory)) {
        std::fprintf(stderr, "vexnfdrv: %s is not a folder of this user closed to others\n", directory.c_str());
        return false;
    }
    for (const char* name : kDeviceNames) {
        Listener l;
        l.path = directory + "/" + ds::SocketFileName(name);
        int existing = ds::ConnectSocket(l.path);
        if (existing >= 0) {
            ::close(existing);
            std::fprintf(stderr, "vexnfdrv: a driver already serves %s\n", l.path.c_str());
            return false;
        }
        ::unlink(l.path.c_str());  // a socket left by a driver that died
        sockaddr_un address;
        if (!ds::SocketAddress(l.path, &address)) {
            std::fprintf(stderr, "vexnfdrv: path too long: %s\n", l.path.c_str());
            return false;
        }
        l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(l.fd, 64) != 0) {
            std::fprintf(stderr, "vexnfdrv: cannot listen on %s: %s\n", l.path.c_str(), std::strerror(errno));
            if (l.fd >= 0) ::close(l.fd);
            return false;
        }
        listeners->push_back(l);
    }
    return true;
}

bool SocketsPresent(const std::vector<Listener>& listeners) {
    for (const Listener& l : listeners) {
        struct stat st;
        if (::stat(l.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    }
    return true;
}

// The names go first, so that a device that no longer answers is gone.
void RemoveSockets(const std::vector<Listener>& listeners) {
    for (const Listener& l : listeners) ::unlink(l.path.c_str());
    for (const Listener& l : listeners) ::close(l.fd);
}

int Run(const std::string& directory, bool detach, long idleExitMs) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by every thread
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Listener> listeners;
    if (!Listen(directory, &listeners)) {
        RemoveSockets(listeners);
        return 2;
    }
    if (detach) {
        pid_t child = ::fork();
        if (child < 0) {
            RemoveSockets(listeners);
            return 2;
        }
        if (child > 0) {
            // The sockets listen already; whoever started the driver learns
            // which process it is.
            std::printf("%ld\n", static_cast<long>(child));
            std::fflush(stdout);
            _exit(0);
        }
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
    }
    int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (signals < 0) {
        RemoveSockets(listeners);
        return 2;
    }
    NfDrvHost host{nullptr, HostAllocate, HostFree};
    NfDrvCoreInit(&g_core, &host);

    std::vector<pollfd> fds;
    fds.push_back({signals, POLLIN, 0});
    for (const Listener& l : listeners) fds.push_back({l.fd, POLLIN, 0});
    Clock::time_point idleSince = Clock::now();
    Clock::time_point nextDeadline = Deadlines::kNone;
    for (;;) {
        // Every 200 ms at most (the sockets' presence, the idle exit), and
        // at the next deadline of a connection.
        int wait = 200;
        const Clock::time_point now = Clock::now();
        if (nextDeadline != Deadlines::kNone) {
            const auto until = std::chrono::ceil<std::chrono::milliseconds>(nextDeadline - now).count();
            wait = static_cast<int>(std::max<long long>(0, std::min<long long>(wait, until)));
        }
        int ready = ::poll(fds.data(), fds.size(), wait);
        if (ready < 0 && errno != EINTR) break;
        nextDeadline = g_deadlines.Expire(Clock::now());
        if (ready <= 0) {
            if (!SocketsPresent(listeners)) break;
            if (g_connections.load() != 0) {
                idleSince = Clock::now();
            } else if (idleExitMs > 0 && Clock::now() - idleSince > std::chrono::milliseconds(idleExitMs)) {
                break;
            }
            continue;
        }
        if (fds[0].revents != 0) break;
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const bool overBound = g_open.load() >= g_maxConnections;
            if (overBound) {
                // Over the bound: a clean refusal, the served ones go on.
                // While there is room, the refused connection may still ask
                // for the status.
                ++g_refusedConnections;
                if (!ds::SendGreeting(client, kErrorNoSystemResources) || g_statusOpen.load() >= kStatusRoom) {
                    ::close(client);
                    continue;
                }
                ++g_statusOpen;
            } else {
                if (!ds::SendGreeting(client, 0)) {
                    ::close(client);
                    continue;
                }
                ++g_open;
                ++g_connections;
                idleSince = Clock::now();
            }
            const Clock::time_point deadline = Clock::now() + (overBound ? g_requestTimeout : g_idleTimeout);
            const uint64_t id = g_deadlines.Add(client, deadline);
            nextDeadline = std::min(nextDeadline, deadline);
            std::thread(Serve, client, id, overBound).detach();
        }
    }
    // Connections still open die with the process; the device names go first.
    RemoveSockets(listeners);
    _exit(0);
}

int PrintStatus(const std::string& directory) {
    std::string path = directory + "/" + ds::SocketFileName(kDeviceNames[0]);
    std::string text = ds::QueryStatus(path);
    if (text.empty()) {
        std::fprintf(stderr, "vexnfdrv: no driver answers at %s\n", path.c_str());
        return 1;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory = plat::posix::DeviceFolder();  // the library's own choice
    bool detach = false, status = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            directory = argv[++i];
        } else if (arg == "--detach") {
            detach = true;
        } else if (arg == "--status") {
            status = true;
        } else {
            std::fprintf(stderr, "usage: vexnfdrv [--dir DIR] [--detach] | --status [--dir DIR]\n");
            return 2;
        }
    }
    if (status) return PrintStatus(directory);
    const char* code = std::getenv("VEXNFDRV_EXIT_ON_CODE");
    if (code != nullptr && *code != '\0') {
        g_exitOnCode = static_cast<uint32_t>(std::strtoul(code, nullptr, 0));
        g_exitOnCodeSet = true;
    }
    const char* connections = std::getenv("VEXNFDRV_MAX_CONNECTIONS");
    if (connections != nullptr && std::strtol(connections, nullptr, 10) > 0)
        g_maxConnections = std::strtol(connections, nullptr, 10);
    const char* inFlight = std::getenv("VEXNFDRV_MAX_IN_FLIGHT");
    if (inFlight != nullptr && std::strtoull(inFlight, nullptr, 10) > 0)
        g_inFlight.SetLimit(std::strtoull(inFlight, nullptr, 10));
    const char* request = std::getenv("VEXNFDRV_REQUEST_TIMEOUT_MS");
    if (request != nullptr && std::strtol(request, nullptr, 10) > 0)
        g_requestTimeout = std::chrono::milliseconds(std::strtol(request, nullptr, 10));
    const char* idleConnection = std::getenv("VEXNFDRV_IDLE_TIMEOUT_MS");
    if (idleConnection != nullptr && std::strtol(idleConnection, nullptr, 10) > 0)
        g_idleTimeout = std::chrono::milliseconds(std::strtol(idleConnection, nullptr, 10));
    const char* idle = std::getenv("VEXNFDRV_IDLE_EXIT_MS");
    return Run(directory, detach, idle ? std::strtol(idle, nullptr, 10) : 0);
}
