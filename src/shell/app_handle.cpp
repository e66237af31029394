#include "shell/app_handle.hpp"

#include "shell/store.hpp"

#include <cstdlib>

namespace halvorix::shell {

Status AppHandle::emit_raw(std::string_view event, std::string payload_json) const {
    if (!ctx_ || !ctx_->backend) return err("la aplicación no está inicializada");
    return ctx_->backend->emit_raw(event, std::move(payload_json));
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
    if (!ctx_ || ctx_->data_dir.empty())
        return err(ctx_ && !ctx_->folder_error.empty() ? ctx_->folder_error
                                                       : "no se encontró la carpeta de datos de la aplicación");
    return ctx_->data_dir;
}

Result<std::filesystem::path> AppHandle::app_log_dir() const {
    if (!ctx_ || ctx_->log_dir.empty())
        return err(ctx_ && !ctx_->folder_error.empty() ? ctx_->folder_error
                                                       : "no se encontró la carpeta de registros de la aplicación");
    return ctx_->log_dir;
}

Runtime& AppHandle::runtime() const { return *ctx_->runtime; }

StoreRegistry& AppHandle::stores() const { return *ctx_->stores; }

void resolve_folders(AppContext& ctx) {
    namespace fs = std::filesystem;
    fs::path base;
    // getenv is the platform's folder lookup here (XDG base directories), not
    // a setting of the program's own. A relative path in either would put the
    // data under whatever the working folder is: it counts as absent.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home && fs::path(home).is_absolute()) {
        base = fs::path(home) / ".local" / "share";
    } else {
        ctx.folder_error = "no se encontró la carpeta personal del usuario (HOME)";
        return;
    }
    ctx.data_dir = base / ctx.identifier;
    ctx.log_dir = ctx.data_dir / "logs";
}

}  // namespace halvorix::shell
