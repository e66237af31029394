#!/usr/bin/env python3
"""Trading from the real window against the fake venue, in paper mode and in
live mode with the venue's keys stored: the same flows run in each mode.

    unshare -n sh -c 'ip link set lo up && exec scripts/with-xvfb.sh \\
        python3 tests/e2e/test_trading_window.py <halvorix> <fake_exchange_server> [--shots DIR]'

The flows, in each mode:
  limit     a LIMIT buy far below the market from the order form shows in open
            orders and is cancelled through the confirmation bubble
  market    a MARKET buy from the form shows in the holdings with the average
            entry price of its fill (fee included, as the cost basis counts it)
  triggers  a PRICE-triggered scheduled MARKET buy and a price alert both fire
            when the venue's market is moved across them
The venue must receive exactly the orders and cancels the user made: none in
paper mode. Every wait is on a condition; the time limits are only ceilings.
Exits non-zero at the first failure.
"""

import argparse
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import App, Failure, Venue, check, keep_evidence, make_home, remove_home  # noqa: E402
from test_window import Driver  # noqa: E402

# A sanitizer build on a busy machine (CI may have two loaded cores) can take
# longer than the client's usual 30 s to answer one WebDriver command (a click
# waits until the page has handled it): every call of this run may take up to
# 120 s. The waits on conditions keep their own limits.
_driver_call = Driver.call


def _patient_call(self, method, path, body=None, timeout=30):
    return _driver_call(self, method, path, body, max(timeout, 120))


Driver.call = _patient_call

PAIR = "BTCUSDT"
BASE = "BTC"
KEY = "fake-api-key"
SECRET = "fake-api-secret"
START_MID = 65000.0
LIMIT_PRICE = "30000"  # far below the market: the order rests
LIMIT_AMOUNT = "100"  # USDT
MARKET_AMOUNT = "500"  # USDT
SCHEDULED_AMOUNT = "50"  # USDT
TRIGGER_LEVEL = 61750  # 5 % below the start
ALERT_LEVEL = 62000
CROSSED_MID = 58500.0  # below both levels

ORDER_PATHS = ("/api/v3/order", "/api/v3/order/test", "/api/v3/openOrders")

# A record of what crosses the bridge about orders and the account, kept in
# the page (window.__e2eTrace, the last 400 entries): the commands sent and
# their answers, and the order, account and status events, each with the
# page's time. The bridge's own DOM events are read, so nothing of the page
# is changed. Written out when a step fails.
TRACE_INSTALL = """
if (window.__e2eTrace) return true;
const trace = [];
window.__e2eTrace = trace;
const watched = new Set(['api_place_order', 'api_get_open_orders', 'api_cancel_order', 'set_paper_mode',
                         'api_get_account', 'schedule_order', 'create_alert']);
const ids = new Map();
const counts = {};
const replies = {};
window.__e2eCounts = counts;
window.__e2eReplies = replies;
const add = (entry) => { trace.push({ t: Math.round(performance.now()), ...entry }); if (trace.length > 400) trace.shift(); };
const brief = (cmd, v) => {
  if (cmd === 'api_get_open_orders' && Array.isArray(v)) return v.map((o) => `${o.orderId}:${o.status}`);
  if (cmd === 'api_place_order' && v && typeof v === 'object') return `${v.orderId}:${v.status}`;
  if (cmd === 'api_get_account' && v && Array.isArray(v.balances))
    return v.balances.filter((b) => b.asset === 'USDT' || b.asset === 'BTC').map((b) => `${b.asset}:${b.free}/${b.locked}`);
  return v === null || v === undefined ? v : typeof v;
};
document.addEventListener('halvorix:invoke', (ev) => {
  try {
    const m = JSON.parse(String(ev.detail));
    counts[m.cmd] = (counts[m.cmd] || 0) + 1;
    if (!watched.has(m.cmd)) return;
    ids.set(m.id, m.cmd);
    add({ kind: 'invoke', id: m.id, cmd: m.cmd, args: m.cmd === 'api_get_account' ? undefined : m.args });
  } catch (_) {}
});
document.addEventListener('halvorix:reply', (ev) => {
  try {
    const m = JSON.parse(String(ev.detail));
    const cmd = ids.get(m.id);
    if (!cmd) return;
    ids.delete(m.id);
    replies[cmd] = (replies[cmd] || 0) + 1;
    add({ kind: 'reply', id: m.id, cmd, ok: m.ok, value: m.ok ? brief(cmd, m.value) : m.error });
  } catch (_) {}
});
document.addEventListener('halvorix:event', (ev) => {
  try {
    const m = JSON.parse(String(ev.detail));
    const p = m.payload || {};
    if (m.event === 'ws:order') add({ kind: 'event', event: m.event, order: `${p.orderId}:${p.status}`, symbol: p.symbol });
    else if (m.event === 'ws:status' || m.event === 'ws:fill' || m.event.startsWith('scheduled:') || m.event.startsWith('alert'))
      add({ kind: 'event', event: m.event, payload: p });
    else if (m.event === 'ws:account' && Array.isArray(p.balances))
      add({ kind: 'event', event: m.event, balances: p.balances.map((b) => `${b.asset}:${b.free}/${b.locked}`) });
  } catch (_) {}
});
return true;
"""

# What the page shows of the open orders and the focus, for a failed step.
PAGE_STATE = """
const rows = Array.from(document.querySelectorAll('[data-testid=open-order-row]')).map((r) => r.textContent);
const a = document.activeElement;
return { now: Math.round(performance.now()), openOrderRows: rows,
         focus: a ? `${a.tagName} ${a.getAttribute('data-testid') || ''} ${a.getAttribute('aria-label') || ''}` : null,
         toasts: Array.from(document.querySelectorAll('[data-sonner-toast]')).map((t) => t.textContent),
         trace: window.__e2eTrace || null };
"""


def order_requests(log):
    """Placements and cancels among the venue's requests."""
    return [r for r in log if r["path"] in ORDER_PATHS and r["method"] in ("POST", "DELETE")]


def number_in(text):
    """The first number of a text as the page writes it (comma thousands)."""
    m = re.search(r"-?[0-9][0-9,]*(?:\.[0-9]+)?", text or "")
    return float(m.group(0).replace(",", "")) if m else None


class Trader:
    """The window, the venue and what the venue is expected to have seen."""

    def __init__(self, exe, venue, home):
        self.exe = exe
        self.venue = venue
        self.home = home
        self.app = None
        # Order requests the user caused, in order: (method, params subset).
        self.expected = []
        self.log_start = len(venue.requests())

    # --- the window -----------------------------------------------------------
    def start(self):
        # The pair is chosen and starred as a restart would find it: the
        # favourites key as the page itself stores it.
        data = os.path.join(self.home, "data", "com.halvorix.app")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump({"favorites_state": {"favorites": [PAIR], "selectedSymbol": PAIR}}, f)
        self.app = App(self.exe, self.home, self.venue.ca_file)
        a = self.app
        a.wait("return document.body && document.body.dataset.ready === '1'", "the page to be ready", 90)
        a.js(TRACE_INSTALL)
        a.wait("return document.querySelector('[data-testid=ws-status]')?.dataset.status === 'connected'",
               "the public stream to connect", 90)
        a.wait("return (document.querySelector('[data-testid=tab-trailing]')?.textContent || '').trim() === 'BTC/USDT'",
               "the order panel to name BTC/USDT", 60)
        self.wait_price_near(START_MID)

    def stop(self):
        if self.app:
            self.app.close()
            self.app = None

    def open_settings(self, section):
        self.app.open_settings(section)

    def close_settings(self):
        self.app.click("[data-testid=settings-close]")
        self.app.gone_css("[data-testid=settings-dialog]")

    def positions_tab(self, tab):
        self.app.click(f"[data-testid=positions-section] [data-tab={tab}]")
        self.app.wait_css(f"[data-testid=positions-section] [data-tab={tab}][data-active='1']")

    def type_over(self, css, text):
        """Types over a field's text. The pointer is first parked on the empty
        part of the favourites bar: the toasts stack over the bottom of the
        order panel, and while the pointer rests on them (after a click on the
        submit button, say) they stay, covering the fields below them."""
        self.app.pointer("viewport", 700, 55)
        self.app.replace_text(css, text)

    def click_once(self, css):
        el = self.app.element(css)
        self.app.d.s("POST", f"/element/{el}/click", {})

    def page_price(self):
        return number_in(self.app.text("[data-testid=chart-last-price]"))

    def wait_price_near(self, price, timeout=60):
        """Until the page shows the pair's price within 2 % of `price`."""
        self.app.wait("""
const t = (document.querySelector('[data-testid=chart-last-price]')?.textContent || '').replace(/,/g, '');
const p = parseFloat(t);
return Number.isFinite(p) && Math.abs(p - arguments[0]) <= arguments[0] * 0.02;
""", f"the page's {PAIR} price near {price}", timeout, price)

    def move_market(self, price):
        self.venue.set_mid(PAIR, price)
        self.wait_price_near(price)

    def store_keys(self):
        a = self.app
        self.open_settings("apiKeys")
        a.replace_text("[data-testid=api-key-input]", KEY)
        a.replace_text("[data-testid=api-secret-input]", SECRET)
        a.click("[data-testid=api-save]")
        a.click("[data-testid=real-keys-confirm-button]")
        got = a.wait("return document.querySelector('[data-testid=permissions-box]') ? 'box' : "
                     "(document.querySelector('[data-sonner-toast][data-type=error]')?.textContent || '')",
                     "the keys to be saved and checked", 90)
        check(got == "box", f"saving the keys failed: {got!r}")
        a.wait("return ['Conectado', 'Connected'].includes("
               "(document.querySelector('[data-testid=api-status] > span:nth-child(2)')?.textContent || '').trim())",
               "the private stream to connect", 90)
        self.close_settings()

    def set_mode(self, mode):
        a = self.app
        paper = mode == "paper"
        if bool(a.count("[data-testid=titlebar] [data-testid=paper-badge]")) != paper:
            switches = a.js("return (window.__e2eReplies || {}).set_paper_mode || 0")
            self.open_settings("paper")
            a.click("[data-testid=paper-switch]")
            a.click("[data-testid=settings-save]")
            a.gone_css("[data-testid=settings-dialog]")
            # The switch reloads the account and then the open orders of the
            # new mode; the other mode's figures stand until then.
            a.wait("""
if (((window.__e2eReplies || {}).set_paper_mode || 0) <= arguments[0]) return false;
const t = window.__e2eTrace;
const last = t.map((e, i) => e.kind === 'reply' && e.cmd === 'set_paper_mode' ? i : -1).filter((i) => i >= 0).pop();
return last !== undefined && t.slice(last).some((e) => e.kind === 'reply' && e.cmd === 'api_get_open_orders');
""", f"the switch to {mode} mode to reload the open orders", 60, switches)
        if paper:
            a.wait_css("[data-testid=titlebar] [data-testid=paper-badge]", 30)
        else:
            a.gone_css("[data-testid=titlebar] [data-testid=paper-badge]", 30)
        # The account of this mode is loaded: USDT is available to buy with.
        a.click("[data-testid=order-section] [data-testid=tab-operate]")
        a.click("[data-testid=order-side-buy]")
        a.wait("""
const t = (document.querySelector('[data-testid=order-available]')?.textContent || '');
const m = t.replace(/,/g, '').match(/([0-9]+(?:\\.[0-9]+)?)\\s*USDT/);
return !!m && parseFloat(m[1]) >= 1000;
""", f"USDT available in {mode} mode", 60)

    # --- what the venue saw -----------------------------------------------------
    def orders_seen(self):
        return order_requests(self.venue.requests()[self.log_start:])

    def expect(self, mode, method, **params):
        """The user made an order request: the venue must see it in live mode only."""
        if mode == "live":
            self.expected.append((method, params))

    def check_venue_log(self, what):
        seen = self.orders_seen()
        ok = len(seen) == len(self.expected) and all(
            r["method"] == m and r["signed"] and all(r["params"].get(k) == v for k, v in p.items())
            for r, (m, p) in zip(seen, self.expected))
        check(ok, f"after {what} the venue's order requests are {seen}, the user made {self.expected}")

    def wait_venue_log(self, what, timeout=30):
        """The venue's log reaches what the user did (a request may still be on its way)."""
        deadline = time.monotonic() + timeout
        while len(self.orders_seen()) < len(self.expected) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.check_venue_log(what)

    def dump_state(self, folder, name, prefix="fail-"):
        """After a failed step: the page's trace and rows, the venue's orders and requests."""
        tag = prefix + "".join(c if c.isalnum() else "-" for c in name.lower()).strip("-")
        out = {}
        try:
            out["page"] = self.app.js(PAGE_STATE) if self.app else None
        except Exception as e:
            out["page"] = f"unreadable: {e}"
        try:
            out["venue_orders"] = self.venue.orders()
            out["venue_requests"] = self.venue.requests()[self.log_start:]
        except Exception as e:
            out["venue"] = f"unreadable: {e}"
        with open(os.path.join(folder, tag + "-state.json"), "w") as f:
            json.dump(out, f, indent=1)

    def my_fills(self, order_id):
        """The fills of one order as the program reports them (the venue's in live mode)."""
        got = self.app.invoke("api_get_my_trades", {"symbol": PAIR, "limit": 100})
        return [f for f in got if f.get("orderId") == order_id]

    # --- the flows ----------------------------------------------------------------
    def cancels_sent(self):
        return self.app.js("return (window.__e2eCounts || {}).api_cancel_order || 0")

    def cancel_open_order(self):
        """Cancels the one open order through its confirmation bubble: the
        first click arms the bubble and sends nothing, the second confirms.
        The bubble closes itself after 4 s; on a busy machine the confirming
        click may come later and arm it again instead, so the page's own
        record of the commands it sent says whether the cancel went out.
        Each click is made once: a repeated click on an armed bubble would
        confirm it."""
        a = self.app
        before = self.cancels_sent()
        for _ in range(5):
            # The cancel button shows while the pointer is over the row.
            a.hover("[data-testid=open-order-row] td")
            self.click_once("[data-testid=cancel-order]")
            a.wait_css("[data-testid=confirm-popover]")
            check(self.cancels_sent() == before, "the first click on cancel sent the cancel")
            self.click_once("[data-testid=cancel-order]")
            # Either the cancel went out, or the click armed the bubble again.
            try:
                a.wait("return ((window.__e2eCounts || {}).api_cancel_order || 0) > arguments[0] || "
                       "!!document.querySelector('[data-testid=confirm-popover]')", "the confirming click's effect", 5, before)
            except Failure:
                pass
            if self.cancels_sent() > before:
                check(self.cancels_sent() == before + 1, "one confirmation sent more than one cancel")
                return
            print("note the confirming click came after the bubble had closed: arming it again", flush=True)
            # The late click armed the bubble again: let it close by itself.
            a.gone_css("[data-testid=confirm-popover]", 30)
        raise Failure("the cancel was never confirmed")

    def flow_limit(self, mode):
        a = self.app
        self.positions_tab("orders")
        check(a.count("[data-testid=open-order-row]") == 0, "an open order before the LIMIT buy")
        a.click("[data-testid=order-section] [data-testid=tab-operate]")
        a.click("[data-testid=order-side-buy]")
        a.click("[data-testid=order-type-limit]")
        self.type_over("[data-testid=order-amount]", LIMIT_AMOUNT)
        self.type_over("[data-testid=order-price]", LIMIT_PRICE)
        a.wait_enabled("[data-testid=order-submit]")
        a.click("[data-testid=order-submit]")
        a.wait_css("[data-testid=open-order-row]", 30)
        check(a.count("[data-testid=open-order-row]") == 1, "more than one open order after one LIMIT buy")
        self.expect(mode, "POST", symbol=PAIR, side="BUY", type="LIMIT", price=LIMIT_PRICE)
        self.wait_venue_log("the LIMIT buy")
        if mode == "live":
            placed = self.orders_seen()[-1]["params"]
            check(str(placed.get("newClientOrderId", "")).startswith("hlx-"), f"the LIMIT buy carried {placed}")
            order_id = self.venue.orders()[-1]["orderId"]
        self.cancel_open_order()
        a.gone_css("[data-testid=open-order-row]", 30)
        if mode == "live":
            self.expect(mode, "DELETE", symbol=PAIR, orderId=order_id)
        self.wait_venue_log("the cancel")
        if mode == "live":
            last = self.venue.orders()[-1]
            check(last["orderId"] == order_id and last["status"] == "CANCELED", f"the venue's order after the cancel: {last}")

    def flow_market(self, mode):
        a = self.app
        self.positions_tab("positions")
        check(a.count(f"[data-testid=positions-list] .pos-card[data-asset={BASE}]") == 0,
              f"a {BASE} position before the MARKET buy")
        a.click("[data-testid=order-section] [data-testid=tab-operate]")
        a.click("[data-testid=order-side-buy]")
        a.click("[data-testid=order-type-market]")
        self.type_over("[data-testid=order-amount]", MARKET_AMOUNT)
        a.wait_enabled("[data-testid=order-submit]")
        a.click("[data-testid=order-submit]")
        self.expect(mode, "POST", symbol=PAIR, side="BUY", type="MARKET", quoteOrderQty=MARKET_AMOUNT)
        self.wait_venue_log("the MARKET buy")
        card = f"[data-testid=positions-list] .pos-card[data-asset={BASE}]"
        a.wait(f"return /@\\s*[0-9]/.test(document.querySelector('{card} .pos-figs')?.textContent || '')",
               f"a {BASE} position with its entry price", 60)

        if mode == "live":
            venue_order = self.venue.orders()[-1]
            check(venue_order["type"] == "MARKET" and venue_order["status"] == "FILLED", f"the venue's order: {venue_order}")
            order_id = venue_order["orderId"]
            qty = float(venue_order["executedQty"])
            price = float(venue_order["cummulativeQuoteQty"]) / qty
        else:
            fills = self.app.invoke("api_get_my_trades", {"symbol": PAIR, "limit": 1})
            check(len(fills) == 1, f"paper fills: {fills}")
            order_id = fills[0]["orderId"]
            qty = float(fills[0]["qty"])
            price = float(fills[0]["price"])
        fills = self.my_fills(order_id)
        check(fills, f"no fill reported for order {order_id}")
        filled_qty = sum(float(f["qty"]) for f in fills)
        check(abs(filled_qty - qty) <= 1e-9 * max(1.0, qty), f"fills {fills} against the order's {qty}")
        check(abs(sum(float(f["price"]) * float(f["qty"]) for f in fills) / filled_qty - price) <= price * 1e-6,
              f"fills {fills} against the order's average {price}")
        # The cost basis: what was paid, fees included (a fee in the base
        # asset counts at the fill's price), over the amount bought.
        cost = 0.0
        for f in fills:
            p, q, fee = float(f["price"]), float(f["qty"]), float(f["commission"])
            fee_quote = fee if f["commissionAsset"] == "USDT" else fee * p if f["commissionAsset"] == BASE else 0.0
            cost += p * q + fee_quote
        want = cost / filled_qty
        shown_text = a.text(f"{card} .pos-figs > span:first-child") or ""
        shown = number_in(shown_text.split("@", 1)[-1])
        # The card writes two decimals.
        check(shown is not None and abs(shown - want) <= 0.005 + want * 1e-9,
              f"{mode}: the position shows {shown_text!r}, the fills give an average entry of {want:.6f} "
              f"(fill price {price}, fees {[f['commission'] + ' ' + f['commissionAsset'] for f in fills]})")
        print(f"     {mode}: {filled_qty} {BASE} at {price:.2f}, entry shown {shown:.2f} (expected {want:.4f})", flush=True)

    def flow_triggers(self, mode):
        a = self.app
        self.move_market(START_MID)
        self.positions_tab("scheduled")
        a.click("[data-testid=scheduled-tab-history]")
        executed_before = a.count("[data-testid=scheduled-card][data-status=executed]")
        a.click("[data-testid=scheduled-tab-pending]")
        check(a.count("[data-testid=scheduled-card]") == 0, "a scheduled order is pending already")

        # A MARKET buy when the price goes below the trigger level.
        a.click("[data-testid=order-section] [data-testid=tab-schedule]")
        a.click("[data-testid=schedule-type-market]")
        self.type_over("[data-testid=schedule-amount]", SCHEDULED_AMOUNT)
        a.click("[data-testid=schedule-trigger-price]")
        self.type_over("[data-testid=schedule-trigger-level]", str(TRIGGER_LEVEL))
        a.click("[data-testid=schedule-condition-below]")
        a.wait_enabled("[data-testid=schedule-submit]")
        a.click("[data-testid=schedule-submit]")
        a.wait_css("[data-testid=scheduled-card][data-status=pending]", 30)

        # An alert below its level.
        a.click("[data-testid=alerts-bell]")
        a.wait_css("[data-testid=alerts-popover]")
        fired_before = a.count("[data-testid=alert-row][data-active='0']")
        a.wait(f"return document.querySelector('[data-testid=alert-pair]')?.value === '{PAIR}'", "the alert's pair")
        a.click("[data-testid=alert-condition-below]")
        self.type_over("[data-testid=alert-price]", str(ALERT_LEVEL))
        a.click("[data-testid=alert-submit]")
        a.wait_css("[data-testid=alert-row][data-active='1']", 30)
        a.click("[data-testid=alerts-bell]")
        a.gone_css("[data-testid=alerts-popover]")
        self.check_venue_log("scheduling")

        self.venue.set_mid(PAIR, CROSSED_MID)
        a.click("[data-testid=scheduled-tab-history]")
        a.wait("return document.querySelectorAll('[data-testid=scheduled-card][data-status=executed]').length > arguments[0]",
               "the scheduled order to execute", 90, executed_before)
        failed = a.count("[data-testid=scheduled-card][data-status=failed]")
        check(failed == 0, f"{failed} scheduled order(s) failed")
        a.click("[data-testid=alerts-bell]")
        a.wait("return document.querySelectorAll('[data-testid=alert-row][data-active=\"0\"]').length > arguments[0]",
               "the alert to fire", 60, fired_before)
        check(a.count("[data-testid=alert-row][data-active='1']") == 0, "an alert is still active")
        a.click("[data-testid=alerts-bell]")
        self.expect(mode, "POST", symbol=PAIR, side="BUY", type="MARKET", quoteOrderQty=SCHEDULED_AMOUNT)
        self.wait_venue_log("the scheduled order fired")
        self.move_market(START_MID)


FLOWS = [
    ("LIMIT buy placed, seen in open orders, cancelled", "flow_limit"),
    ("MARKET buy: the fill in the holdings at its average price", "flow_market"),
    ("PRICE-triggered order and alert fire on a market move", "flow_triggers"),
]
MODES = ["paper", "live"]


def run(exe, venue, shots):
    home = make_home("halvorix-trading-")
    t = Trader(exe, venue, home)
    t0 = time.monotonic()

    def step(name, fn, *args):
        ts = time.monotonic()
        try:
            fn(*args)
        except Exception:
            if shots:
                t.dump_state(shots, name)
                keep_evidence(t.app, home, shots, name)
            raise
        print(f"ok   {name} ({time.monotonic() - ts:.1f} s, {time.monotonic() - t0:.1f} s in all)", flush=True)

    try:
        step("window up, public stream, BTC/USDT chosen", t.start)
        step("keys stored, private stream connected", t.store_keys)
        t.check_venue_log("storing the keys")
        for mode in MODES:
            step(f"{mode} mode on, its account loaded", t.set_mode, mode)
            for name, method in FLOWS:
                step(f"{mode}: {name}", getattr(t, method), mode)
            t.check_venue_log(f"the {mode} flows")
        # Nothing else ever reached the venue's order paths.
        t.check_venue_log("the whole run")
        if shots:
            t.dump_state(shots, "passed", prefix="")
    finally:
        try:
            t.stop()
        except Exception as e:
            print(f"note closing the window: {e}", file=sys.stderr)
        remove_home(home)
    print(f"ok   {len(t.expected)} order requests at the venue, each made by the user ({time.monotonic() - t0:.1f} s in all)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("halvorix")
    ap.add_argument("fake_exchange_server")
    ap.add_argument("--shots", default=None, help="folder for the venue's output and a screenshot at a failure")
    args = ap.parse_args()
    check(os.environ.get("DISPLAY"), "no DISPLAY: run under scripts/with-xvfb.sh")
    exe = os.path.abspath(args.halvorix)
    check(os.access(exe, os.X_OK), f"{exe} is not an executable")
    folder = make_home("halvorix-trading-venue-")
    shots = args.shots or folder
    os.makedirs(shots, exist_ok=True)
    venue = Venue(os.path.abspath(args.fake_exchange_server), folder)
    try:
        run(exe, venue, shots)
    finally:
        venue.stop()
        if args.shots is None:
            remove_home(folder)
    print("PASS")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
