// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the owner goes away. For tests only.
#pragma once

#include <string>
#include <string_view>

namespace ruk::test {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "ruk_test");
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name; nothing is created.
    std::string file(std::string_view name) const;
    // Writes text to file(name) (created or truncated, mode 0644) and returns its path.
    std::string write(std::string_view name, std::string_view text, unsigned mode = 0644) const;

private:
    std::string path_;
};

// The whole content of a file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);
// Writes (creates or truncates) a file with the given mode; throws on failure.
void write_file(const std::string& path, std::string_view text, unsigned mode = 0644);
bool path_exists(const std::string& path);

}  // namespace ruk::test
