// Throwaway devices for tests: an overlay of this machine's root with its own
// mount, PID, network and UTS namespaces, entered with chroot. Every write a
// test's program makes lands in the device's upper layer and vanishes with it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace sandbox {

struct Result {
    int status = -1;  // exit status of the command (128 + signal when killed)
    std::string out;  // its standard output
    std::string err;  // its standard error
};

class Device {
public:
    // Creates and starts a device, with the program under test (CORVANE_BIN)
    // installed at /usr/bin/corvane. CORVANE_SANDBOX_KEEP=1 in the
    // environment keeps it after the test (its folder is printed).
    Device();
    ~Device();
    // A new device whose files start as a copy of from's, as a reboot of
    // from would find them (/tmp and /run empty, no process running).
    static std::unique_ptr<Device> copy_of(const Device& from);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& dir() const { return dir_; }

    // Copies a host file or tree to dev_path (parents created).
    void seed(const std::string& host_src, const std::string& dev_path);
    // Writes a file in the device (parents created), with mode and owner.
    void write(const std::string& dev_path, const std::string& content, mode_t mode = 0644, uid_t uid = 0,
               gid_t gid = 0);
    std::string read(const std::string& dev_path);
    bool exists(const std::string& dev_path);

    // Runs a shell command line inside the device as root, or as user when
    // given; stdin_data is its standard input.
    Result run(const std::string& shell_cmd, const std::string& user = "",
               const std::string& stdin_data = "");

    // Starts shell_cmd in the background in a session of its own, waits
    // until the file dev_path holds at least bytes, then kills the whole
    // session at once, as a power cut or an operator would stop it, and
    // waits until it is gone. The file's size then; -1 when it never got
    // there (the session is killed all the same).
    long long kill_when_file_reaches(const std::string& shell_cmd, const std::string& dev_path,
                                     long long bytes);

    // The reboot requests the device's shutdown received, one line each.
    std::vector<std::string> reboots();

private:
    struct CopyTag {};
    Device(CopyTag, const std::string& from_dir);
    std::string dir_;
};

// Runs the sandbox script with args on the host; used by Device.
Result sandbox_cmd(const std::vector<std::string>& args, const std::string& stdin_data = "");

// Single-quotes a text for the shell.
std::string shell_quote(const std::string& s);

}  // namespace sandbox
