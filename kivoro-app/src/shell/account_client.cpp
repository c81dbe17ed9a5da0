/*
 * Fills the call slots of an AccountClient with lambdas that pass their arguments on to the core
 * library's account functions. Each lambda holds its own copy of the HTTP options, so the client
 * does not depend on the object given to real(). A slot can be tested for being empty before use,
 * as the publisher screen's setup does.
 */
#include "kivoro/app/shell/account_client.hpp"

#include "kivoro/core/account/demo.hpp"

namespace kivoro::app {

AccountClient AccountClient::real(const core::HttpOptions& o) {
    AccountClient c;
    c.sign_in = [o](std::string server, std::string login, std::string password) {
        return core::sign_in(server, login, password, o);
    };
    c.request_model_access = [o](std::string server, std::string code) {
        return core::request_model_access(server, code, o);
    };
    c.fetch_manifest = [o](core::Session s) { return core::fetch_manifest(s, o); };
    c.send_skp_request = [o](core::Session s, std::string code, std::string email) {
        return core::send_skp_request(s, code, email, o);
    };
    c.send_password_change = [o](core::Session s, std::string pw) { return core::send_password_change(s, pw, o); };
    // The cancel flag is passed on as a plain pointer, so it must stay alive until the download
    // returns.
    c.download_model = [o](core::Session s, std::string key, core::ManifestEntry e, std::filesystem::path dir,
                           std::function<void(float)> progress, const std::atomic<bool>* cancel) {
        const std::string label = e.displayName.empty() ? key : e.displayName;
        return core::download_model(s, label, e.file, e.sha256, e.bytes, dir, progress, cancel, o);
    };
    c.download_demo_model = [o](std::string server, std::filesystem::path dir, std::function<void(float)> progress,
                                const std::atomic<bool>* cancel) {
        return core::download_demo_model(server, dir, progress, cancel, o);
    };
    return c;
}

}  // namespace kivoro::app
