// The user's API key pair (store, check, show, delete) and the state of the
// two stream connections.
//
// Nothing here logs a key or a secret: the texts that reach the log are the
// exchange's refusals and the probe's notes.

#include "commands/classify.hpp"
#include "commands/command_util.hpp"
#include "common/text.hpp"
#include "quon/rest/permissions.hpp"
#include "quon/rest/rest_common.hpp"
#include "quon/ws_private/private_ws.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "shell/log.hpp"
#include "store/credential_store.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace halvorix::commands {
namespace {

using boost::asio::awaitable;
namespace rest = quon::rest;

// The range 0x21 to 0x7e leaves out blanks, control characters and DEL. Every byte of a non-ASCII
// UTF-8 character has its high bit set, so it fails whether char is signed or not: "é" arrives as
// 0xC3 0xA9 and is refused. An empty text passes, so the caller has to test for emptiness itself.
bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// The size test comes first, so only four-letter entries are folded and compared: "SPOT" and
// "Spot" match, "SPOT_X" does not. Folding touches only A to Z and does not depend on the locale.
bool has_spot_permission(const std::vector<std::string>& permissions) {
    return std::any_of(permissions.begin(), permissions.end(), [](const std::string& p) {
        if (p.size() != 4) return false;
        std::string lower;
        for (char c : p) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return lower == "spot";
    });
}

// The separator goes in front of each item but the first, so an empty list gives an empty text and
// {"A", "B"} with "/" gives "A/B".
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(sep);
        out.append(items[i]);
    }
    return out;
}

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

// Why a probed pair is not stored, or none when it may be.
std::optional<std::string> refusal_of(const rest::KeyPermissions& p) {
    // Only a confirmed Allowed refuses the pair; any other status passes here and is written to
    // the log by save_api_keys. This test stands first, so a key that can withdraw gets this
    // message even when it also lacks another permission.
    if (p.withdrawStatus == rest::WithdrawStatus::Allowed) {
        log::warn(kLogTarget, "se rechazó una API key con permiso de retiros (confirmado por Quon)");
        return "Esta API key SÍ tiene permiso de RETIROS: Quon ha aceptado una consulta de retiros con ella. Regénerala "
               "en Quon activando solo «Leer» y «Spot Trading», sin retiros.";
    }
    // Only the exchange's permission refusal says the key cannot read orders;
    // a probe that failed for another reason (timestamp outside recvWindow,
    // time-out, HTTP 5xx, rate limit) leaves it undecided: the pair is kept
    // and the probe's note, which says what happened, is logged below.
    if (p.readOrdersDenied)
        return "Esta API key no puede ver las órdenes. Actívale los permisos de lectura necesarios en Quon para que "
               "Halvorix pueda mostrar tus órdenes abiertas.";
    if (!p.canTrade) return "Esta API key no tiene permiso de trading (Spot Trading). Actívalo en Quon para poder operar.";
    // An empty permission list is taken as no information and does not refuse the pair; only a
    // list that has entries and lacks "spot" does. With {"MARGIN", "EARN"} the message lists
    // "MARGIN, EARN".
    if (!p.permissions.empty() && !has_spot_permission(p.permissions))
        return fmt::format("Esta API key no es de Spot (permisos: {}). Halvorix solo opera Spot.",
                           log_safe(join(p.permissions, ", ")));
    // No refusal lets save_api_keys go on to store the pair.
    return std::nullopt;
}

}  // namespace

// Checks the pair locally, probes it on the exchange, and only then stores it and starts the
// private stream. Each refusal returns before the store is written, so a refused pair does not
// replace one saved earlier. A probe that fails without the exchange blaming the key does not stop
// the save.
awaitable<Answer> save_api_keys(shell::AppHandle app, Args args) {
    HLX_CO_ARG(api_key, args.text("apiKey"));
    HLX_CO_ARG(api_secret, args.text("apiSecret"));
    // A pasted line break or blank must not make a good pair look wrong to
    // the exchange: the pair is probed as it will be stored.
    const store::SecretText key(text::trim_unicode(api_key));
    const store::SecretText secret(text::trim_unicode(api_secret));
    // The wipe has to follow the building of key and secret, which read these strings, and it
    // comes before the checks and the first suspension below, so none of those exits leaves the
    // two plain strings filled.
    store::wipe_string(api_key);
    store::wipe_string(api_secret);
    // Tested after trimming, so a field holding only blanks counts as missing. It must come before
    // the character check, which accepts an empty text.
    if (key.empty() || secret.empty()) co_return err(std::string("La API key y el API secret son obligatorios"));
    if (!visible_ascii(key) || !visible_ascii(secret))
        co_return err(std::string("La API key y el API secret solo pueden contener letras, cifras y signos ASCII "
                                  "visibles (sin espacios ni acentos)"));

    // The probe reports through this flag whether its error text is the exchange's own. It is
    // shared because both this coroutine and the probe hold it across suspensions. The text
    // classifiers below count only when it is set; otherwise a local error with similar wording
    // could be taken for a verdict on the key.
    auto from_exchange = std::make_shared<bool>(false);
    auto probed = co_await rest::probe_key_permissions(key, secret, from_exchange);
    if (!probed) {
        const std::string& t = probed.error();
        // Expiry is tested before the general rejection, so a text that both classifiers accept
        // gets the more precise message.
        if (*from_exchange && is_expired_key_text(t)) {
            log::warn(kLogTarget, "se rechazó una API key caducada");
            co_return err(fmt::format("Esta API key ha CADUCADO: {}. Las keys sin IP vinculada caducan a los 90 días. "
                                      "Créala de nuevo en Quon (perfil → API Management) y vuelve a guardarla.",
                                      t));
        }
        if (*from_exchange && is_credential_rejection(t)) {
            log::warn(kLogTarget, "se rechazó una API key que Quon considera inválida");
            co_return err(fmt::format("Quon rechazó estas credenciales: {}. Revisa que la API Key y el Secret "
                                      "correspondan a la misma clave y que no esté revocada.",
                                      t));
        }
        if (*from_exchange && is_ip_not_allowed(t)) {
            log::warn(kLogTarget, "se rechazó una API key con IP no autorizada");
            co_return err(fmt::format("Quon no reconoce esta IP: {}. Añade la IP de este equipo a la lista blanca de la "
                                      "API Key en Quon (o desactiva la restricción de IP) y vuelve a intentarlo.",
                                      t));
        }
        // The exchange could not be asked: the pair is stored unverified.
        log::warn(kLogTarget, "no se pudieron comprobar los permisos de la API key: {}", log_safe(t));
    } else {
        const rest::KeyPermissions& p = probed.value();
        // This return comes before any write, so the refusal leaves the store and the private
        // stream as they were.
        if (auto refused = refusal_of(p)) co_return err(std::move(*refused));
        log::info(kLogTarget,
                  "API key verificada: spot={} trade={} ordenes={} operaciones={} retiros={} cuenta_can_withdraw={}",
                  log_safe(join(p.permissions, "/")), yes_no(p.canTrade), yes_no(p.canReadOrders),
                  yes_no(p.canReadTrades), rest::withdraw_status_name(p.withdrawStatus), yes_no(p.canWithdraw));
        // Notes are logged for a pair that passed too, since a permission left undecided by the
        // probe does not refuse it.
        for (const auto& note : p.notes) log::warn(kLogTarget, "verificación de la API key: {}", log_safe(note));
    }

    // From here on the pair is accepted. It is stored before the stream is started, and a stream
    // that cannot start is answered as an error with the pair already stored: nothing here undoes
    // the write.
    if (!store::store_app_handle()) co_return err(std::string("El store no está inicializado"));
    if (auto stored = store::store_api_keys(key, secret); !stored) co_return err(stored.error());
    if (auto started = quon::ws_private::start_private_ws(app); !started) co_return err(started.error());
    co_return null_answer();
}

// Probes the stored pair. Every failure is gathered in `failure`, and `exchange_text` tells
// whether the words are the exchange's. Only then may they mark the stored key as invalid and stop
// the private stream.
awaitable<Answer> api_get_key_permissions(shell::AppHandle app, Args) {
    std::string failure;
    bool exchange_text = false;
    auto credentials = store::load_credentials();
    if (!credentials) {
        // Loading has two unsuccessful outcomes: an error from the store, and a successful read
        // that finds no pair. Both leave `exchange_text` false, so neither can reach the
        // invalid-key branches.
        failure = credentials.error();
    } else if (!credentials.value()) {
        failure = std::string(rest::kNoCredentialsText);
    } else {
        auto from_exchange = std::make_shared<bool>(false);
        store::SecretText key = std::move(credentials.value()->apiKey);
        store::SecretText secret = std::move(credentials.value()->apiSecret);
        auto probed = co_await rest::probe_key_permissions(std::move(key), std::move(secret), from_exchange);
        if (probed) co_return nlohmann::ordered_json(rest::to_json(probed.value()));
        failure = probed.error();
        exchange_text = *from_exchange;
    }
    // As in save_api_keys, expiry goes before general rejection. Both branches set the status and
    // stop the stream, but leave the stored pair in place, and answer with a fixed text instead of
    // the exchange's words.
    if (exchange_text && is_expired_key_text(failure)) {
        log::warn(kLogTarget, "la API key guardada está caducada");
        quon::ws_private::set_private_status(app, "invalid_credentials");
        quon::ws_private::stop_private_ws();
        co_return err(std::string("La API key ha CADUCADO y Quon ya no la acepta. Crea una nueva en Quon (perfil → API "
                                  "Management) y pégala aquí."));
    }
    if (exchange_text && is_credential_rejection(failure)) {
        log::warn(kLogTarget, "Quon rechaza la API key guardada");
        quon::ws_private::set_private_status(app, "invalid_credentials");
        quon::ws_private::stop_private_ws();
        co_return err(std::string("Quon ya no acepta esta API key: ha caducado o se ha revocado. Crea una nueva en "
                                  "Quon (perfil → API Management) y pégala aquí."));
    }
    // Store errors, a missing pair and probe failures that do not condemn the key end here. The
    // stream and its status stay untouched, because such a failure does not show that the key is
    // bad.
    co_return err(std::move(failure));
}

// Makes the same start call that follows a save, without stopping anything first or touching the
// stored pair.
awaitable<Answer> restart_private_ws(shell::AppHandle app, Args) {
    if (auto started = quon::ws_private::start_private_ws(app); !started) co_return err(started.error());
    co_return null_answer();
}

Answer api_get_key_info(const shell::AppHandle&, const Args&) {
    if (!store::store_app_handle()) return err("El store no está inicializado");
    auto info = store::api_key_info();
    if (!info) return err(info.error());
    nlohmann::ordered_json j;
    // An absent value becomes JSON null, so both fields are present in the answer even when no key
    // is stored.
    j["maskedKey"] = info->maskedKey ? nlohmann::ordered_json(*info->maskedKey) : nlohmann::ordered_json(nullptr);
    j["savedAt"] = info->savedAt ? nlohmann::ordered_json(*info->savedAt) : nlohmann::ordered_json(nullptr);
    return j;
}

// The stored pair goes first: if removal fails, the command returns with the status and the stream
// unchanged, so the interface is not told that a key still stored has gone.
Answer delete_api_keys(const shell::AppHandle& app, const Args&) {
    auto removed = store::delete_stored_credentials();
    if (!removed) return err(removed.error());
    quon::ws_private::set_private_status(app, "no_credentials");
    quon::ws_private::stop_private_ws();
    log::info(kLogTarget, "API keys eliminadas por el usuario ({} valores)", removed.value());
    return null_answer();
}

Answer api_get_ws_status(const shell::AppHandle&, const Args&) {
    // The two statuses are read one after the other, so they are not a single snapshot: one
    // connection may change between the reads.
    const std::string public_status = quon::ws_public::public_ws_status();
    const std::string private_status = quon::ws_private::private_ws_status();
    nlohmann::ordered_json j;
    j["private"] = private_status;
    j["public"] = public_status;
    return j;
}

Answer api_get_time_offset(const shell::AppHandle&, const Args&) {
    // Answers the offset currently held, in milliseconds; nothing is measured here and no request
    // is sent.
    return nlohmann::ordered_json(rest::clock_offset_ms.load());
}

}  // namespace halvorix::commands
