// HubSimProcess: one hub simulator process for a test, driven through its standard input
// (commands, one reply line each) and read through its log file (RX/TX lines).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

inline std::string hubsimPath()
{
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return "";
    std::string dir(exe, size_t(n));
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../tools/hubsim/hubsim";
}

// One hub simulator process, driven through its standard input.
class HubSim {
public:
    bool start()
    {
        const std::string path = hubsimPath();
        if (access(path.c_str(), X_OK) != 0)
            return false;
        char tmpl[] = "/tmp/zkcl-hubsim-XXXXXX";
        int lf = mkstemp(tmpl);
        ::close(lf);
        logPath = tmpl;
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(path.c_str(), "hubsim", "--log", logPath.c_str(), nullptr);
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toHub = fdopen(in[1], "w");
        fromHub = fdopen(out[0], "r");
        std::string line = readLine();
        if (line.rfind("PORT ", 0) != 0)
            return false;
        port = std::stoi(line.substr(5));
        return true;
    }
    ~HubSim()
    {
        if (toHub)
            fclose(toHub);
        if (fromHub)
            fclose(fromHub);
        if (pid > 0) {
            int status = 0;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (!logPath.empty())
            unlink(logPath.c_str());
    }
    std::string command(const std::string& cmd)
    {
        fprintf(toHub, "%s\n", cmd.c_str());
        fflush(toHub);
        return readLine();
    }
    std::string readLine()
    {
        char buf[4096];
        if (!fgets(buf, sizeof(buf), fromHub))
            return "";
        std::string s(buf);
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    // Waits until the hub's log holds a line starting with `start`; returns that line.
    std::string waitForLog(const std::string& start)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream f(logPath);
            std::string line;
            while (std::getline(f, line))
                if (line.rfind(start, 0) == 0)
                    return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "";
    }

    // Every log line that starts with `start`, in order.
    std::vector<std::string> logLines(const std::string& start)
    {
        std::vector<std::string> out;
        std::ifstream f(logPath);
        std::string line;
        while (std::getline(f, line)) {
            // A line the simulator is still writing has no newline yet: it counts once whole.
            if (f.eof())
                break;
            if (line.rfind(start, 0) == 0)
                out.push_back(line);
        }
        return out;
    }

    int port = 0;
    pid_t pid = -1;
    std::string logPath;
    FILE* toHub = nullptr;
    FILE* fromHub = nullptr;
};
