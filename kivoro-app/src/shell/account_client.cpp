#include "kivoro/app/shell/account_client.hpp"

#include "kivoro/core/account/demo.hpp"

namespace kivoro::app {

AccountClient AccountClient::real() {
    AccountClient c;
    c.sign_in = [](std::string server, std::string login, std::string password) {
        return core::sign_in(server, login, password);
    };
    c.request_model_access = [](std::string server, std::string code) {
        return core::request_model_access(server, code);
    };
    c.fetch_manifest = [](core::Session s) { return core::fetch_manifest(s); };
    c.send_skp_request = [](core::Session s, std::string code, std::string email) {
        return core::send_skp_request(s, code, email);
    };
    c.send_password_change = [](core::Session s, std::string pw) { return core::send_password_change(s, pw); };
    c.download_model = [](core::Session s, std::string key, core::ManifestEntry e, std::filesystem::path dir,
                          std::function<void(float)> progress, const std::atomic<bool>* cancel) {
        const std::string label = e.displayName.empty() ? key : e.displayName;
        return core::download_model(s, label, e.file, e.sha256, e.bytes, dir, progress, cancel);
    };
    c.download_demo_model = [](std::string server, std::filesystem::path dir, std::function<void(float)> progress,
                               const std::atomic<bool>* cancel) {
        return core::download_demo_model(server, dir, progress, cancel);
    };
    return c;
}

}  // namespace kivoro::app
