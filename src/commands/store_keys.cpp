/*
 * Backs commands that wipe stored data: the file name is checked first, the keys are dropped from
 * the open store, and the save comes last.
 */
#include "commands/store_keys.hpp"

#include "shell/log.hpp"
#include "shell/store.hpp"

namespace halvorix::commands {

Status remove_store_keys(const shell::AppHandle& app, std::string_view file_name,
                         const std::vector<std::string>& keys) {
    if (!shell::is_plain_file_name(file_name)) return err("nombre de archivo de store no válido");
    auto store = app.stores().open(file_name);
    if (!store) return err(store.error());
    const std::size_t removed = (*store)->remove_keys(keys);
    // No listed key was there, so the file is not rewritten and the call succeeds; repeating a
    // deletion is no error.
    if (removed == 0) return {};
    if (auto saved = (*store)->save(); !saved) return err(saved.error());
    log::info("halvorix::commands", "store: {} clave(s) borrada(s) de {}", removed, file_name);
    return {};
}

}  // namespace halvorix::commands
