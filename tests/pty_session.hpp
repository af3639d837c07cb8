// Runs a program in a pseudo-terminal: keys in, screen bytes out, exit status at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace brevalto::testing {

class PtySession {
  public:
    // Starts `argv` in a new pseudo-terminal of the given size with `env` added to (or, with an
    // empty value, removed from) the current environment.
    PtySession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               unsigned short cols = 120, unsigned short rows = 32);
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    // Reads output until `needle` has appeared (true) or the program ended or `limit` passed.
    bool wait_for(const std::string& needle,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
    void send(const std::string& bytes);
    // Gives the terminal a new size (the program gets SIGWINCH and draws the whole screen).
    void resize(unsigned short cols, unsigned short rows);
    void kill(int sig);
    // Reads until the program ends and returns its wait status.
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Everything the program wrote so far.
    [[nodiscard]] const std::string& output() const { return output_; }
    // Whether the terminal is back in cooked mode with echo (as a shell expects it).
    [[nodiscard]] bool terminal_is_cooked() const;

  private:
    bool read_some(std::chrono::milliseconds timeout);

    int master_ = -1;
    pid_t pid_ = -1;
    std::string output_;
    std::string slave_name_;
    bool exited_ = false;
    int status_ = 0;
};

}  // namespace brevalto::testing
