#pragma once

#include <functional>
#include <string>

namespace kestrovaine::host {

struct OutputFileOptions {
    // Replace a file whose write bits deny the caller (root included: a file with no write bit).
    bool force = false;
    // Never replace an existing file: an AudioFileError instead, checked again as it is put in
    // place.
    bool noOverwrite = false;
    // Where O_TMPFILE works the data go to an unnamed file until commit(); tests turn it off to
    // reach the named temporary.
    bool unnamedTemporary = true;
    // Said once when a FIFO has had no reader for a second.
    std::function<void(const std::string&)> notice;
};

// Where an output's bytes go, chosen so that nothing the user had is lost:
//   "-"                 standard output, written directly (unless it is a terminal);
//   /dev/stdout, /dev/fd/N, /proc/self/fd/N
//                       that descriptor's file, opened and written directly;
//   a FIFO or a device  written directly, never replaced;
//   a regular file, or a name not yet taken
//                       an unnamed file in its folder (O_TMPFILE), linked into place by commit()
//                       (through a short-lived name renamed over an existing file); where the
//                       filesystem refuses O_TMPFILE, a named temporary ".NAME.kestrovaine-XXXXXX"
//                       beside it, renamed over it. Either keeps the mode of the file it replaces.
//                       A file whose write bits deny the caller is not replaced unless forced.
//   a symlink           followed to its target, which is then one of the above: the link stays.
// A folder, a socket or a missing folder is an AudioFileError. Named temporaries are removed by
// the destructor unless committed, and by SIGINT, SIGTERM and SIGHUP, after which the signal is
// raised again so that the exit status names it. Each is locked while its writer lives, so one a
// killed writer left is told from another run's and removed when the same output is next opened.
class OutputFile {
  public:
    explicit OutputFile(const std::string& path, const OutputFileOptions& options = {});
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
    // Whether the data go to a temporary, unnamed or named, until commit().
    bool temporary() const { return unnamed_ || !temporary_.empty(); }
    // The named temporary's path; empty for an unnamed one or none.
    const std::string& temporaryName() const { return temporary_; }

    // Closes the descriptor and, for a temporary, renames it into place.
    void commit();

  private:
    void discard();
    void openTemporary(const std::string& folder, int keepMode);
    void putInPlace();

    std::string name_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    bool ownsFd_ = false;
    bool seekable_ = false;
    int cleanupSlot_ = -1;
    bool unnamed_ = false;
    OutputFileOptions options_;
};

// The name pattern of the named temporaries for an output called `filename`, for mkstemp.
std::string temporaryPattern(const std::string& filename);

}  // namespace kestrovaine::host
