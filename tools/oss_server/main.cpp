// oss_server --root DIR --bucket NAME --id KEY_ID --secret KEY_SECRET [--port N]
// Serves until SIGINT or SIGTERM; prints the port it listens on.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tools/oss_server/oss_server.h"

int main(int argc, char** argv)
{
    ossserver::Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--root")
            o.root = value;
        else if (key == "--bucket")
            o.bucket = value;
        else if (key == "--id")
            o.access_key_id = value;
        else if (key == "--secret")
            o.access_key_secret = value;
        else if (key == "--port")
            o.port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    }
    if (o.root.empty() || o.bucket.empty() || o.access_key_id.empty() || o.access_key_secret.empty()) {
        std::fprintf(stderr, "usage: oss_server --root DIR --bucket NAME --id KEY_ID --secret KEY_SECRET [--port N]\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the serving thread inherits the mask

    ossserver::OssServer server(o);
    if (!server.start()) {
        std::perror("oss_server: bind");
        return 1;
    }
    std::printf("oss_server listening on 127.0.0.1:%u\n", server.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
