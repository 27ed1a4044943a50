// APPEND throughput of our IMAP session: reads the messages that
// gen_messages.py wrote, signs in, creates one mailbox and appends every
// message to it, then prints one JSON line with the figures of the append
// phase (wall time, client CPU, peak RSS). py_append.py does the same with
// Python's imaplib, so the two lines compare directly.
//
// usage: bench_imap_append MESSAGES HOST PORT USER MAILBOX
//        (password in YANTU_BENCH_PASSWORD; trust via SSL_CERT_FILE)
#include "core/imap/client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

struct Cpu {
    double user = 0;
    double sys = 0;
};

Cpu cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(ru.ru_utime), seconds(ru.ru_stime)};
}

long peakRssKiB()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

std::vector<std::string> readMessages(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> messages;
    std::string line;
    while (std::getline(in, line)) {
        std::string m(std::stoul(line), '\0');
        in.read(m.data(), static_cast<std::streamsize>(m.size()));
        if (!in) break;
        messages.push_back(std::move(m));
    }
    return messages;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s MESSAGES HOST PORT USER MAILBOX (password in YANTU_BENCH_PASSWORD)\n", argv[0]);
        return 2;
    }
    const char* password = std::getenv("YANTU_BENCH_PASSWORD");
    if (!password) {
        std::fprintf(stderr, "YANTU_BENCH_PASSWORD is not set\n");
        return 2;
    }
    const auto messages = readMessages(argv[1]);
    if (messages.empty()) {
        std::fprintf(stderr, "no messages in %s\n", argv[1]);
        return 1;
    }
    std::size_t bytes = 0;
    for (const auto& m : messages) bytes += m.size();

    auto client = yantu::imap::New(argv[2], argv[3], argv[4], password, yantu::AuthModePlain);
    if (!client) {
        std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
        return 1;
    }
    const std::string mailbox = argv[5];
    if (auto created = (*client)->CreateMailbox(mailbox); !created) {
        std::fprintf(stderr, "create: %s\n", created.error().message().c_str());
        return 1;
    }

    const Cpu cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& m : messages) {
        yantu::MessageReader reader(m);
        if (auto appended = (*client)->AppendToMailbox(mailbox, reader); !appended) {
            std::fprintf(stderr, "append: %s\n", appended.error().message().c_str());
            return 1;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Cpu cpu1 = cpuSeconds();
    const double user = cpu1.user - cpu0.user;
    const double sys = cpu1.sys - cpu0.sys;
    const double cpu = user + sys;
    (*client)->Close();

    std::printf("{\"client\": \"yantu\", \"messages\": %zu, \"bytes\": %zu, \"wall_s\": %.4f, \"msgs_per_s\": %.1f, "
                "\"cpu_s\": %.4f, \"cpu_user_s\": %.4f, \"cpu_sys_s\": %.4f, \"cpu_us_per_msg\": %.1f, "
                "\"peak_rss_kib\": %ld}\n",
                messages.size(), bytes, wall, static_cast<double>(messages.size()) / wall, cpu, user,
                sys, cpu * 1e6 / static_cast<double>(messages.size()), peakRssKiB());
    return 0;
}
