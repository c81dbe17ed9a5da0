// A folder of this computer served as a file store: store paths lie below
// `root` (folder_path). Failures are the platform's own (kind and text); only
// `run` adds wording of its own. Holds no mutable state; safe on any thread.
#pragma once

#include "kivoro/remote/store.hpp"
#include "kivoro/remote/store_paths.hpp"

namespace kivoro::remote {

class FolderStore final : public FileStore {
public:
    explicit FolderStore(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    std::string label() const override;
    bool is_usable() const override { return true; }
    Result<Bytes> read(const std::string& path) override;
    Result<Bytes> read_part(const std::string& path, std::uint64_t offset, std::size_t length) override;
    Status write(const std::string& path, const Bytes& bytes) override;
    Result<std::optional<StoreEntry>> look_at(const std::string& path) override;
    Result<std::vector<StoreEntry>> list(const std::string& folder) override;
    Status make_folder(const std::string& path) override;
    Status rename(const std::string& from, const std::string& to) override;
    Status remove(const std::string& path) override;
    Status copy(const std::string& from, const std::string& to) override;
    Status upload(const std::filesystem::path& local, const std::string& path,
                  const TransferProgress& progress) override;
    Status download(const std::string& path, const std::filesystem::path& local,
                    const TransferProgress& progress) override;
    Result<std::string> sha256(const std::string& path) override;
    Result<CommandOutput> run(const std::string& command, std::chrono::milliseconds limit) override;
    Status set_modified(const std::string& path, std::uint64_t unix_seconds) override;

private:
    std::filesystem::path root_;
};

}  // namespace kivoro::remote
