/*
 * Works out how many runs can go side by side from what the system reports. memoryRoom reads the
 * memory and the address space left, threadReservation gives the address space one more thread
 * takes up, and lanesThatFit lowers the wanted count by each limit in turn. A limit left empty
 * lowers nothing.
 */
#include "study/sweep/lane_memory.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace aerial::tools {

namespace {

// A "Key:   N kB" line of a /proc file, in bytes.
std::optional<double> procField(const char* file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream fields(line.substr(key.size() + 1));
            double kilobytes = 0.0;
            if (fields >> kilobytes) {
                return kilobytes * 1024.0;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

MemoryRoom memoryRoom() {
    MemoryRoom room;
    room.available = procField("/proc/meminfo", "MemAvailable");
    if (!room.available) {
        const long pages = ::sysconf(_SC_AVPHYS_PAGES);
        const long page = ::sysconf(_SC_PAGESIZE);
        // sysconf returns -1 for a value it cannot give, so both must be positive before they are
        // multiplied.
        if (pages > 0 && page > 0) {
            room.available = static_cast<double>(pages) * static_cast<double>(page);
        }
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const double used = procField("/proc/self/status", "VmSize").value_or(0.0);
        const double cap = static_cast<double>(limit.rlim_cur);
        // Clamped at 0, which still leaves lanesThatFit one lane.
        room.addressSpace = cap > used ? cap - used : 0.0;
    }
    return room;
}

double threadReservation() {
    double stack = 8.0 * 1024 * 1024;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
        std::size_t size = 0;
        if (::pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) {
            stack = static_cast<double>(size);
        }
        ::pthread_attr_destroy(&attr);
    }
    return stack + 64.0 * 1024 * 1024;
}

std::size_t lanesThatFit(std::size_t wanted, const LaneCost& cost, const MemoryRoom& room) {
    std::size_t lanes = wanted < 1 ? 1 : wanted;
    const auto cap = [&lanes](const std::optional<double>& bytes, double perLane) {
        if (bytes && perLane > 0.0) {
            // With 8 GB of room and 1 GB per lane, fit is 6, so 10 wanted lanes become 6; a fit
            // below 1 still gives one lane.
            const double fit = 0.75 * *bytes / perLane;
            if (fit < static_cast<double>(lanes)) {
                lanes = fit < 1.0 ? 1 : static_cast<std::size_t>(fit);
            }
        }
    };
    cap(room.available, cost.working);
    // The address space limit counts reserved ranges too, touched or not.
    cap(room.addressSpace, cost.working + cost.reserved);
    return lanes;
}

}  // namespace aerial::tools
