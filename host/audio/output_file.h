#pragma once

#include <string>

namespace kestrovaine::host {

// Where an output's bytes go, chosen so that nothing the user had is lost:
//   "-"                 standard output, written directly (unless it is a terminal);
//   /dev/stdout, /dev/fd/N, /proc/self/fd/N
//                       that descriptor's file, opened and written directly;
//   a FIFO or a device  written directly, never replaced;
//   a regular file, or a name not yet taken
//                       a temporary file beside it, renamed over it by commit();
//   a symlink           followed to its target, which is then one of the above: the link stays.
// A folder, a socket or a missing folder is an AudioFileError. Temporaries are removed by the
// destructor unless committed, and by SIGINT, SIGTERM and SIGHUP, after which the signal is raised
// again so that the exit status names it.
class OutputFile {
  public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_; }
    // A pipe, socket or terminal: formats that rewrite their header at the end cannot go there.
    bool seekable() const { return seekable_; }
    // The name the user gave, for messages.
    const std::string& name() const { return name_; }
    // Where the file ends up (a symlink's target), empty for standard output.
    const std::string& target() const { return target_; }
    bool temporary() const { return !temporary_.empty(); }

    // Closes the descriptor and, for a temporary, renames it into place.
    void commit();

  private:
    void discard();

    std::string name_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    bool ownsFd_ = false;
    bool seekable_ = false;
    int cleanupSlot_ = -1;
};

}  // namespace kestrovaine::host
