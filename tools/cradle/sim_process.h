#pragma once
// Runs cradle_sim as a separate process and follows its event lines.

#include <map>
#include <string>
#include <vector>

namespace cradle {

class SimProcess {
public:
    SimProcess() = default;
    // Stops a process that still runs (SIGTERM, then SIGKILL).
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts the program with the arguments and waits for its "ready" line.
    // False when it could not start or did not get ready.
    bool Start(const std::string& program, const std::vector<std::string>& args, int timeoutMs = 20000);

    // Fields of the ready line: pty, port, sysfs, devdir, expected.
    const std::string& Ready(const std::string& key) const;

    // The next event line; false on time-out or end of output.
    bool NextLine(std::string& line, int timeoutMs);
    // Skips lines until one begins with prefix; false on time-out or end.
    bool WaitFor(const std::string& prefix, std::string& line, int timeoutMs);
    // Every line read so far.
    const std::vector<std::string>& Lines() const { return m_lines; }

    // Waits for the process to end; its exit status, or -1 on time-out.
    int Wait(int timeoutMs);
    bool Running() const { return m_pid > 0; }
    void Terminate();
    int Pid() const { return m_pid; }

private:
    int m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
    std::vector<std::string> m_lines;
    std::map<std::string, std::string> m_ready;
};

// Value of "key=value" inside an event line; empty when absent.
std::string EventField(const std::string& line, const std::string& key);

}  // namespace cradle
