/*
 * Produces the JavaScript that joins the page to the native side through events on the document.
 * One fixed script gives the page an object for calls and subscriptions, the other passes those
 * calls to the native message handler and brings the answers back. The remaining functions turn a
 * native event into script text that the page's listeners receive, alone or in a batch. Data
 * crosses as JSON text in the event's detail, and a numeric id pairs each reply with its call.
 */
#include "shell/gtk/bridge_scripts.hpp"

#include <nlohmann/json.hpp>

namespace halvorix::shell::gtk {

// Listens for "halvorix:invoke", posts the command as JSON text to the native handler and sends
// the outcome back as "halvorix:reply" with the same id. Without the native handler it installs
// nothing. A message without a numeric id is dropped, since no reply could be matched to it. The
// native answer must itself be JSON text; text that does not parse becomes a failed reply, so the
// caller's promise still settles.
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

// Defines window.__HALVORIX__ once; a second run returns early and leaves the waiting calls alone.
// invoke() stores its promise before dispatching, because dispatchEvent runs the listeners
// synchronously, and the entry is removed at the first reply, so a repeated one is ignored.
// listen() wraps the callback in a new function, so registering the same one twice gives two
// subscriptions, each with its own cancel function. Delivery walks a copy of the set, which lets a
// callback cancel itself, and a throwing callback does not stop the others.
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

namespace {

// The prefix ends with the opening quote and the suffix starts with the closing one, so only the
// inside of a literal may go between them.
constexpr std::string_view kEventPrefix = "document.dispatchEvent(new CustomEvent('halvorix:event',{detail:\"";
constexpr std::string_view kEventSuffix = "\"}));";
// A batch: the details in an array literal, dispatched in order. Runs in the
// bridge's own world, whose globals the page cannot touch.
constexpr std::string_view kBatchPrefix = "(()=>{const d=[";
constexpr std::string_view kBatchSuffix =
    "];for(let i=0;i<d.length;i++)document.dispatchEvent(new CustomEvent('halvorix:event',{detail:d[i]}));})();";

// Appends `text` as the inside of a double-quoted, ASCII-only JSON/JS string
// literal: quotes, backslashes and control characters escaped, every
// non-ASCII character as \uXXXX (a pair for one beyond the BMP, U+FFFD for
// bytes that are not UTF-8). Runs of plain characters are copied whole.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Writes exactly four hex digits, so v must fit in 16 bits; larger code points have to be
    // split into a pair first.
    auto u = [&out](unsigned v) {
        out += "\\u";
        out += hex[(v >> 12) & 0xf];
        out += hex[(v >> 8) & 0xf];
        out += hex[(v >> 4) & 0xf];
        out += hex[v & 0xf];
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = i;
        while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i >= n) break;
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x20) {
            u(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length and the smallest code point it may carry.
        unsigned cp = 0;
        // len stays 0 for a byte that cannot start a sequence, such as a stray 0x80. min catches
        // overlong forms: C0 AF decodes to 0x2F, below 0x80, and is refused.
        std::size_t len = 0;
        unsigned min = 0;
        if ((c & 0xe0) == 0xc0) {
            cp = c & 0x1f;
            len = 2;
            min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            cp = c & 0x0f;
            len = 3;
            min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            cp = c & 0x07;
            len = 4;
            min = 0x10000;
        }
        // The length test comes first, so a sequence cut off at the end of the text is never read
        // past n.
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xc0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        ok = ok && cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        if (!ok) {
            u(0xfffd);
            // Skips one byte, not the whole sequence, so valid text right after a bad byte is
            // kept. A cut-off E2 82 therefore gives two U+FFFD.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // For U+1F600 the remainder is 0xF600: its upper bits give 0xD800 + 0x3D = 0xD83D, its
            // lower ten 0xDC00 + 0x200 = 0xDE00.
            cp -= 0x10000;
            u(0xd800 + (cp >> 10));
            u(0xdc00 + (cp & 0x3ff));
        } else {
            u(cp);
        }
        i += len;
    }
}

}  // namespace

// Parses the payload only to validate it. The payload is placed unquoted inside a larger JSON
// text, so a malformed one would make the page's JSON.parse fail and the event vanish silently.
Result<std::string> event_dispatch_script(std::string_view event, std::string_view payload_json) {
    if (!nlohmann::json::accept(payload_json)) return err("la carga del evento no es JSON válido");
    return event_dispatch_script_of_own_json(event, payload_json);
}

// Does not validate the payload: the caller must pass well-formed JSON, for instance text it has
// just serialised.
Result<std::string> event_dispatch_script_of_own_json(std::string_view event, std::string_view payload_json) {
    auto literal = event_detail_literal_of_own_json(event, payload_json);
    if (!literal) return err(literal.error());
    std::string script;
    script.reserve(kEventPrefix.size() + literal->size() + kEventSuffix.size());
    script += kEventPrefix;
    // The literal starts and ends with a quote, so its size is at least 2 and the subtraction
    // cannot wrap.
    script.append(*literal, 1, literal->size() - 2);  // the prefix and suffix hold the quotes
    script += kEventSuffix;
    return script;
}

Result<std::string> event_detail_literal(std::string_view event, std::string_view payload_json) {
    if (!nlohmann::json::accept(payload_json)) return err("la carga del evento no es JSON válido");
    return event_detail_literal_of_own_json(event, payload_json);
}

Result<std::string> event_detail_literal_of_own_json(std::string_view event, std::string_view payload_json) {
    std::string name;
    try {
        // dump() adds the quotes and escapes the name for JSON. It throws when the name is not
        // valid UTF-8, which is reported as an error instead of leaving this function.
        name = nlohmann::json(std::string(event)).dump();
    } catch (const nlohmann::json::exception& e) {
        return err(std::string("nombre de evento no válido: ") + e.what());
    }
    // The detail {"event":name,"payload":payload} is written straight into
    // one string literal: the payload is copied once, escaped on the way.
    std::string literal;
    // An estimate that allows a quarter more for escapes: a 1000-byte payload reserves 1282 bytes
    // plus the name. Heavier escaping only makes the string grow again.
    literal.reserve(name.size() + payload_json.size() + payload_json.size() / 4 + 32);
    literal += '"';
    append_escaped(literal, "{\"event\":");
    // The name is escaped a second time here, for the JavaScript literal: "tick" with its quotes
    // becomes \"tick\". The script parser undoes this layer and the listener's JSON.parse the
    // inner one.
    append_escaped(literal, name);
    append_escaped(literal, ",\"payload\":");
    append_escaped(literal, payload_json);
    append_escaped(literal, "}");
    literal += '"';
    return literal;
}

// Each literal must be complete with its quotes, as event_detail_literal() returns it, because it
// is inserted as code without a check. An empty span gives an empty array and a script that
// dispatches nothing.
std::string batch_dispatch_script(std::span<const std::string> literals) {
    // literals.size() leaves room for the commas, one more than needed when there are any
    // literals.
    std::size_t size = kBatchPrefix.size() + kBatchSuffix.size() + literals.size();
    for (const auto& l : literals) size += l.size();
    std::string script;
    script.reserve(size);
    script += kBatchPrefix;
    for (std::size_t i = 0; i < literals.size(); ++i) {
        if (i) script += ',';
        script += literals[i];
    }
    script += kBatchSuffix;
    return script;
}

}  // namespace halvorix::shell::gtk
