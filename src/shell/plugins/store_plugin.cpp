// The page's access to the store files. Every command names its file by
// {path}, a plain file name in the application-data folder, and goes through
// the one shared StoreFile of that file (the object the backend uses too), so
// the page and the backend never hold two diverging copies. A file is opened
// on first use by any command; "load" only opens it and may set defaults.
// Changes reach the disk only through "save" (there is no automatic save).
//
//   load      {path, options?: {defaults?: {...}}}  -> path
//             keys of `defaults` missing from the store are set in memory;
//             "reset" later restores them
//   get       {path, key}           -> value or null
//   set       {path, key, value}    -> null
//   has       {path, key}           -> bool
//   delete    {path, key}           -> bool (whether the key was present)
//   keys / values / entries / length {path}
//             -> [k...] / [v...] / [[k, v]...] / number
//   clear     {path}                -> null (every key removed)
//   reset     {path}                -> null (the defaults of "load", or empty)
//   reload    {path}                -> null (reads the file again)
//   save      {path}                -> null, or the write error
//   get_store {path}                -> path when the file is open, else null

#include "shell/plugins/plugins.hpp"
#include "shell/store.hpp"

#include <map>
#include <mutex>
#include <string>

namespace halvorix::shell {
namespace {

using nlohmann::json;

const json* string_arg(const json& args, const char* name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return nullptr;
    return &*it;
}

std::string missing(const char* name) { return std::string("falta el argumento '") + name + "' (texto)"; }

class StorePlugin final : public Plugin {
public:
    std::string_view name() const override { return "store"; }

    bool invoke(const AppHandle& app, std::string_view command, const json& args, InvokeReply reply) override {
        using Fn = void (StorePlugin::*)(StoreFile&, const std::string&, const json&, const InvokeReply&);
        static const std::map<std::string_view, Fn> table = {
            {"load", &StorePlugin::load},       {"get", &StorePlugin::get},
            {"set", &StorePlugin::set},         {"has", &StorePlugin::has},
            {"delete", &StorePlugin::remove},   {"keys", &StorePlugin::keys},
            {"values", &StorePlugin::values},   {"entries", &StorePlugin::entries},
            {"length", &StorePlugin::length},   {"clear", &StorePlugin::clear},
            {"reset", &StorePlugin::reset},     {"reload", &StorePlugin::reload},
            {"save", &StorePlugin::save},
        };
        const bool is_get_store = command == "get_store";
        auto fn = table.find(command);
        if (!is_get_store && fn == table.end()) return false;

        const json* path = string_arg(args, "path");
        if (!path) {
            reply.reject(missing("path"));
            return true;
        }
        const std::string& file = path->get_ref<const std::string&>();
        if (!is_plain_file_name(file)) {
            reply.reject("nombre de archivo de store no válido: " + file);
            return true;
        }
        if (is_get_store) {
            if (app.stores().find(file))
                reply.resolve_json(json(file));
            else
                reply.resolve_null();
            return true;
        }
        auto store = app.stores().open(file);
        if (!store) {
            reply.reject(store.error());
            return true;
        }
        (this->*(fn->second))(**store, file, args, reply);
        return true;
    }

private:
    void load(StoreFile& s, const std::string& file, const json& args, const InvokeReply& reply) {
        if (auto opts = args.find("options"); opts != args.end() && opts->is_object()) {
            if (auto d = opts->find("defaults"); d != opts->end()) {
                if (!d->is_object()) {
                    reply.reject("options.defaults debe ser un objeto");
                    return;
                }
                {
                    std::lock_guard lk(mu_);
                    defaults_[file] = *d;
                }
                for (auto it = d->begin(); it != d->end(); ++it)
                    if (!s.has(it.key())) s.set(it.key(), it.value());
            }
        }
        reply.resolve_json(json(file));
    }

    void get(StoreFile& s, const std::string&, const json& args, const InvokeReply& reply) {
        const json* key = string_arg(args, "key");
        if (!key) return reply.reject(missing("key"));
        auto v = s.get(key->get_ref<const std::string&>());
        if (v)
            reply.resolve_json(*v);
        else
            reply.resolve_null();
    }

    void set(StoreFile& s, const std::string&, const json& args, const InvokeReply& reply) {
        const json* key = string_arg(args, "key");
        if (!key) return reply.reject(missing("key"));
        auto v = args.find("value");
        if (v == args.end()) return reply.reject("falta el argumento 'value'");
        s.set(key->get<std::string>(), *v);
        reply.resolve_null();
    }

    void has(StoreFile& s, const std::string&, const json& args, const InvokeReply& reply) {
        const json* key = string_arg(args, "key");
        if (!key) return reply.reject(missing("key"));
        reply.resolve_json(json(s.has(key->get_ref<const std::string&>())));
    }

    void remove(StoreFile& s, const std::string&, const json& args, const InvokeReply& reply) {
        const json* key = string_arg(args, "key");
        if (!key) return reply.reject(missing("key"));
        reply.resolve_json(json(s.remove(key->get_ref<const std::string&>())));
    }

    void keys(StoreFile& s, const std::string&, const json&, const InvokeReply& reply) {
        reply.resolve_json(json(s.keys()));
    }

    void values(StoreFile& s, const std::string&, const json&, const InvokeReply& reply) {
        json out = json::array();
        const json all = s.entries();
        for (const auto& v : all) out.push_back(v);
        reply.resolve_json(out);
    }

    void entries(StoreFile& s, const std::string&, const json&, const InvokeReply& reply) {
        json out = json::array();
        const json all = s.entries();
        for (auto it = all.begin(); it != all.end(); ++it) out.push_back(json::array({it.key(), it.value()}));
        reply.resolve_json(out);
    }

    void length(StoreFile& s, const std::string&, const json&, const InvokeReply& reply) {
        reply.resolve_json(json(s.length()));
    }

    void clear(StoreFile& s, const std::string&, const json&, const InvokeReply& reply) {
        s.clear();
        reply.resolve_null();
    }

    void reset(StoreFile& s, const std::string& file, const json&, const InvokeReply& reply) {
        json defaults = json::object();
        {
            std::lock_guard lk(mu_);
            if (auto it = defaults_.find(file); it != defaults_.end()) defaults = it->second;
        }
        s.clear();
        for (auto it = defaults.begin(); it != defaults.end(); ++it) s.set(it.key(), it.value());
        reply.resolve_null();
    }

    void reload(StoreFile& s, const std::string&, const json&, const InvokeReply& reply) {
        s.reload();
        reply.resolve_null();
    }

    void save(StoreFile& s, const std::string& file, const json&, const InvokeReply& reply) {
        auto st = s.save();
        if (!st) return reply.reject("no se pudo guardar " + file + ": " + st.error());
        reply.resolve_null();
    }

    std::mutex mu_;
    std::map<std::string, json, std::less<>> defaults_;
};

}  // namespace

std::shared_ptr<Plugin> make_store_plugin() { return std::make_shared<StorePlugin>(); }

const std::vector<std::string_view>& store_commands() {
    static const std::vector<std::string_view> list = {"load",    "get",    "set",    "has",   "delete",
                                                       "keys",    "values", "entries", "length", "clear",
                                                       "reset",   "reload", "save",   "get_store"};
    return list;
}

}  // namespace halvorix::shell
