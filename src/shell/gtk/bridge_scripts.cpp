#include "shell/gtk/bridge_scripts.hpp"

#include <nlohmann/json.hpp>

namespace halvorix::shell::gtk {

std::string_view isolated_world_script() {
    static constexpr std::string_view kScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.halvorix;
  if (!handler) return;
  const reply = (answer) => {
    document.dispatchEvent(new CustomEvent('halvorix:reply', { detail: JSON.stringify(answer) }));
  };
  document.addEventListener('halvorix:invoke', (ev) => {
    let msg;
    try { msg = JSON.parse(String(ev.detail)); } catch (_) { return; }
    if (msg === null || typeof msg !== 'object' || typeof msg.id !== 'number') return;
    const id = msg.id;
    const body = JSON.stringify({ cmd: String(msg.cmd), args: msg.args === undefined ? {} : msg.args });
    handler.postMessage(body).then(
      (text) => {
        let value;
        try { value = JSON.parse(String(text)); }
        catch (_) { reply({ id, ok: false, error: 'respuesta no válida del backend' }); return; }
        reply({ id, ok: true, value });
      },
      (err) => {
        const text = err && typeof err === 'object' && 'message' in err ? err.message : err;
        reply({ id, ok: false, error: String(text) });
      });
  });
})();)JS";
    return kScript;
}

std::string_view page_world_script() {
    static constexpr std::string_view kScript = R"JS((() => {
  if (window.__HALVORIX__) return;
  let nextId = 0;
  const pending = new Map();
  const listeners = new Map();
  document.addEventListener('halvorix:reply', (ev) => {
    let msg;
    try { msg = JSON.parse(String(ev.detail)); } catch (_) { return; }
    const p = msg && pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.ok) p.resolve(msg.value); else p.reject(String(msg.error));
  });
  document.addEventListener('halvorix:event', (ev) => {
    let msg;
    try { msg = JSON.parse(String(ev.detail)); } catch (_) { return; }
    const set = msg && listeners.get(msg.event);
    if (!set) return;
    for (const cb of Array.from(set)) {
      try { cb(msg.payload); } catch (e) { console.error(e); }
    }
  });
  const api = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = ++nextId;
        let detail;
        try { detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }); }
        catch (e) { reject(String(e)); return; }
        pending.set(id, { resolve, reject });
        document.dispatchEvent(new CustomEvent('halvorix:invoke', { detail }));
      });
    },
    listen(name, cb) {
      const key = String(name);
      let set = listeners.get(key);
      if (!set) { set = new Set(); listeners.set(key, set); }
      const entry = (e) => cb(e);
      set.add(entry);
      return () => {
        set.delete(entry);
        if (set.size === 0 && listeners.get(key) === set) listeners.delete(key);
      };
    },
  };
  Object.defineProperty(window, '__HALVORIX__', { value: Object.freeze(api), writable: false, configurable: false });
})();)JS";
    return kScript;
}

Result<std::string> event_dispatch_script(std::string_view event, std::string_view payload_json) {
    if (!nlohmann::json::accept(payload_json)) return err("la carga del evento no es JSON válido");
    try {
        // The payload was just checked to be one JSON value, so it can stand
        // inside the detail as is; the whole detail then travels as one JS
        // string literal (ASCII-only, so no line separators reach the parser).
        std::string detail = "{\"event\":" + nlohmann::json(std::string(event)).dump() + ",\"payload\":";
        detail.append(payload_json);
        detail += '}';
        const std::string literal = nlohmann::json(detail).dump(-1, ' ', /*ensure_ascii=*/true);
        return "document.dispatchEvent(new CustomEvent('halvorix:event',{detail:" + literal + "}));";
    } catch (const nlohmann::json::exception& e) {
        return err(std::string("nombre de evento no válido: ") + e.what());
    }
}

}  // namespace halvorix::shell::gtk
