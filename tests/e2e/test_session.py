#!/usr/bin/env python3
"""One session of a new user, end to end: the real program in its WebKitGTK
window against the fake venue, driven with clicks and typing through
WebDriver (real backend, real keyring, throwaway HOME).

    unshare -n sh -c 'ip link set lo up && exec scripts/with-xvfb.sh \\
        python3 tests/e2e/test_session.py <halvorix> <fake_exchange_server> [--lang es|en|both] [--steps N]'

The steps, each checked before the next one starts:
  1 the window starts, the public stream connects, BTCUSDT shows candles and a book
  2 the venue's API key and secret are saved from the settings; the permissions
    box appears and the private stream connects
  3 paper mode: balance added, a MARKET buy from the form opens a position,
    closing it from its card counts a trade in the performance view; the venue
    receives no order
  4 live mode: a LIMIT buy far below the market rests in open orders and is
    cancelled through the confirmation bubble; the venue saw one placement and
    one cancel
  5 a PRICE-triggered scheduled order and an alert fire when the venue's market
    crosses them
  6 after a restart on the same HOME: settings, favourites, orders, scheduled
    orders and alerts are as they were
  7 reset all from the data section leaves a fresh program
The English pass runs them all again after switching the language in the settings
(a new HOME, the same venue).
Exits non-zero at the first failure.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import App, Failure, Venue, check, keep_evidence, make_home, remove_home  # noqa: E402

PAIR = "BTCUSDT"
KEY = "fake-api-key"
SECRET = "fake-api-secret"
STATUS_TEXT = {"es": "Conectado", "en": "Connected"}
TRADES_LABEL = {"es": "Operaciones", "en": "Trades"}


def order_requests(log, since=0):
    """The venue's order placements and cancels after index `since`."""
    return [r for r in log[since:] if r["path"] in ("/api/v3/order", "/api/v3/order/test") and r["method"] in ("POST", "DELETE")]


class Session:
    def __init__(self, exe, venue, lang, shots):
        self.exe = exe
        self.venue = venue
        self.lang = lang
        self.shots = shots
        self.home = make_home()
        self.app = None
        # The venue serves both passes: each checks only what came after its start.
        self.log_start = len(venue.requests())
        self.orders_start = len(venue.orders())
        self.limit_order_id = None

    def start(self):
        self.app = App(self.exe, self.home, self.venue.ca_file)
        self.app.wait("return document.body && document.body.dataset.ready === '1'", "the page to be ready", 120)

    def stop(self):
        if self.app:
            self.app.close()
            self.app = None

    # --- helpers --------------------------------------------------------------
    def open_settings(self, section):
        self.app.open_settings(section)

    def save_settings(self):
        """Save, until the dialog closes: a toast of the last action may still
        lie over the Save button at the bottom right and take the click (the
        user then clicks again)."""
        a = self.app
        a.wait_enabled("[data-testid=settings-save]")
        for attempt in range(3):
            a.click("[data-testid=settings-save]")
            try:
                a.gone_css("[data-testid=settings-dialog]", 10)
                return
            except Failure:
                check(attempt < 2, "the settings dialog stayed open after three saves")
                print(f"note save #{attempt + 1} left the dialog open: saving again", flush=True)

    def close_settings(self):
        self.app.click("[data-testid=settings-close]")
        self.app.gone_css("[data-testid=settings-dialog]")

    def positions_tab(self, tab):
        self.app.click(f"[data-testid=positions-section] [data-tab={tab}]")
        self.app.wait_css(f"[data-testid=positions-section] [data-tab={tab}][data-active='1']")

    def wait_executed(self, timeout):
        """Until the scheduled-order history shows an executed order. The
        section shows its list only while something is held, open or pending:
        when the only pending order fires, the list gives way to the empty line
        until the bought asset arrives, and comes back on its first tab. So the
        history tab is clicked whenever it shows and is not the open one."""
        a = self.app
        deadline = time.monotonic() + timeout
        while not a.count("[data-testid=scheduled-card][data-status=executed]"):
            check(time.monotonic() < deadline, f"no executed scheduled order after {timeout} s")
            if a.count("[data-testid=scheduled-tab-history][aria-selected=false]"):
                try:
                    a.click("[data-testid=scheduled-tab-history]", 2.0)
                except Failure:
                    pass  # gone again in between: look again
            time.sleep(0.2)

    def private_status(self):
        return (self.app.text("[data-testid=api-status] > span:nth-child(2)") or "").strip()

    def orders_sent(self):
        return order_requests(self.venue.requests(), self.log_start)

    # --- steps ------------------------------------------------------------------
    def set_language(self):
        a = self.app
        self.open_settings("appearance")
        index = 1 if self.lang == "es" else 2
        a.click(f"[data-testid=language-choice] [role=radio]:nth-child({index})")
        if a.count("[data-testid=settings-save]:not([disabled])"):
            a.click("[data-testid=settings-save]")
            a.gone_css("[data-testid=settings-dialog]")
        else:
            self.close_settings()
        want = "es" if self.lang == "es" else "en"
        a.wait(f"return document.documentElement.lang === '{want}'", f"the page language {want}", 10)

    def step1_market(self):
        a = self.app
        a.wait("return document.querySelector('[data-testid=ws-status]')?.dataset.status === 'connected'",
               "the public stream to connect", 60)
        a.click("[data-testid=chart-coins-tab]")
        a.type("[data-testid=symbols-search]", "BTC")
        # The list re-sorts as the filter applies (rows move): click once it
        # shows only matching pairs, as a user reads the list before clicking.
        a.wait("const rows = [...document.querySelectorAll('[data-testid=symbols-list] [data-symbol]')];"
               "return rows.length > 0 && rows.every((r) => r.dataset.symbol.includes('BTC'))",
               "the coin list filtered to BTC")
        a.click(f"[data-testid=symbols-list] [data-symbol={PAIR}]")
        a.wait_css(f"[data-testid=symbols-list] [data-symbol={PAIR}].sx-selected")
        # A favourite, for the restart step.
        if not a.count(f"[data-testid=favorites-strip] [data-pair={PAIR}]"):
            a.click(f"[data-testid=symbols-list] [data-symbol={PAIR}] .sx-star")
        a.wait_css(f"[data-testid=favorites-strip] [data-pair={PAIR}]")
        a.wait("return (document.querySelector('[data-testid=tab-trailing]')?.textContent || '').trim() === 'BTC/USDT'",
               "the order panel to name BTC/USDT")
        a.wait("return document.querySelectorAll('[data-testid=chart-canvas] canvas').length > 0 "
               "&& !document.querySelector('[data-testid=chart-loading]') && !document.querySelector('[data-testid=chart-error]')",
               "the chart to draw its candles", 60)
        a.wait("return document.querySelectorAll('[data-testid=orderbook-bids] .ob-row').length > 0 "
               "&& document.querySelectorAll('[data-testid=orderbook-asks] .ob-row').length > 0",
               "order book rows", 60)
        log = self.venue.requests()[self.log_start:]
        got = [r["path"] for r in log]
        check("/api/v3/klines" in got, f"the venue saw no candle request: {sorted(set(got))}")
        # No key yet: nothing signed has gone out.
        signed = [r["path"] for r in log if r["signed"]]
        check(not signed, f"signed requests before any key was stored: {signed}")

    def step2_keys(self):
        a = self.app
        self.open_settings("apiKeys")
        a.type("[data-testid=api-key-input]", KEY)
        a.type("[data-testid=api-secret-input]", SECRET)
        a.click("[data-testid=api-save]")
        a.click("[data-testid=real-keys-confirm-button]")
        a.wait_css("[data-testid=permissions-box]", 60)
        a.wait(f"return (document.querySelector('[data-testid=api-status] > span:nth-child(2)')?.textContent || '').trim() === '{STATUS_TEXT[self.lang]}'",
               "the private stream to connect", 60)
        check(a.count("[data-testid=invalid-keys]") == 0, "the keys are shown as invalid")
        tint = a.js("return document.querySelector('[data-testid=permissions-box]').dataset.tint")
        box = (a.text("[data-testid=permissions-box]") or "").strip()
        check(tint != "down", f"the permissions box is {tint}: {box!r}")
        self.close_settings()
        # The key and secret went out only as the venue's signed requests.
        for r in self.venue.requests()[self.log_start:]:
            check(SECRET not in str(r["params"]), f"the secret reached the venue in {r}")

    def step3_paper(self):
        a = self.app
        self.open_settings("paper")
        a.click("[data-testid=paper-switch]")
        self.save_settings()
        a.wait_css("[data-testid=titlebar] [data-testid=paper-badge]", 15)
        self.open_settings("paper")
        before = (a.text("[data-testid=settings-section-paper] [data-testid=paper-balance]") or "").strip()
        a.click("[data-testid=paper-add]")
        a.wait("return (document.querySelector('[data-testid=settings-section-paper] [data-testid=paper-balance]')?.textContent || '').trim() !== arguments[0]",
               "the paper balance to grow", 15, before)
        self.close_settings()

        a.click("[data-testid=order-section] [data-testid=tab-operate]")
        a.click("[data-testid=order-side-buy]")
        a.click("[data-testid=order-type-market]")
        a.type("[data-testid=order-amount]", "500")
        a.wait_enabled("[data-testid=order-submit]")
        a.click("[data-testid=order-submit]")
        self.positions_tab("positions")
        a.wait("return !!document.querySelector('[data-testid=positions-list] .pos-card[data-asset=BTC]')",
               "a BTC position", 30)
        # Close it from its card (100 %, confirmed in the bubble); the
        # performance view counts the closing trade.
        card = "[data-testid=positions-list] .pos-card[data-asset=BTC]"
        a.through_bubble(lambda: a.click(f"{card} button[data-pct='100']", 10),
                         lambda: a.quick_click("[data-testid=positions-confirm] button", 10),
                         lambda: not a.count(card), "closing the BTC position")
        self.positions_tab("performance")
        a.wait("""
const tile = [...document.querySelectorAll('[data-testid=performance-view] .perf-tile')]
  .find((t) => t.querySelector('.perf-tile-label')?.textContent === arguments[0]);
return !!tile && parseInt(tile.querySelector('.perf-tile-value').textContent, 10) >= 1;""",
               "the performance view to count the trade", 30, TRADES_LABEL[self.lang])
        sent = self.orders_sent()
        check(sent == [], f"paper mode sent orders to the venue: {sent}")

    def step4_live(self):
        a = self.app
        self.open_settings("paper")
        a.click("[data-testid=paper-switch]")
        self.save_settings()
        a.gone_css("[data-testid=titlebar] [data-testid=paper-badge]", 15)

        self.positions_tab("orders")
        a.click("[data-testid=order-section] [data-testid=tab-operate]")
        a.click("[data-testid=order-side-buy]")
        a.click("[data-testid=order-type-limit]")
        a.type("[data-testid=order-amount]", "100")
        a.replace_text("[data-testid=order-price]", "30000")
        a.wait_enabled("[data-testid=order-submit]")
        a.click("[data-testid=order-submit]")
        a.wait_css("[data-testid=open-order-row]", 30)
        check(a.count("[data-testid=open-order-row]") == 1, "more than one open order")
        placed = [r for r in self.orders_sent() if r["method"] == "POST"]
        check(len(placed) == 1, f"the venue saw {len(placed)} placements: {placed}")
        p = placed[0]["params"]
        check((p.get("symbol"), p.get("side"), p.get("type"), p.get("price")) == (PAIR, "BUY", "LIMIT", "30000"),
              f"the placement was {p}")
        check(placed[0]["signed"], "the placement was not signed")
        # Cancel: the pointer on the row shows its cancel button; a first
        # click opens the confirmation bubble, a second one cancels. The bubble
        # closes by itself after 4 s, which a busy machine's driver calls can
        # exceed: the two clicks go in one call, 300 ms apart (the page
        # harness shows that the first click alone cancels nothing).
        def cancels():
            return [r for r in self.orders_sent() if r["method"] == "DELETE"]

        deadline = time.monotonic() + 90
        while not cancels():
            check(time.monotonic() < deadline, "the open order was never cancelled")
            a.hover("[data-testid=open-order-row] td:first-child")
            a.click_twice("[data-testid=cancel-order]")
            until = time.monotonic() + 15
            while not cancels() and time.monotonic() < until:
                time.sleep(0.2)
        a.gone_css("[data-testid=open-order-row]", 30)
        sent = self.orders_sent()
        deletes = [r for r in sent if r["method"] == "DELETE"]
        check(len(deletes) == 1 and len(sent) == 2, f"the venue's orders log: {sent}")
        check(deletes[0]["params"].get("symbol") == PAIR, f"the cancel was {deletes[0]}")
        venue_orders = self.venue.orders()[self.orders_start:]
        check(len(venue_orders) == 1 and venue_orders[0].get("status") == "CANCELED",
              f"the venue's orders: {venue_orders}")

    def step5_triggers(self):
        a = self.app
        # From well above both levels (the previous pass left the market below them).
        self.venue.set_mid(PAIR, 65000)
        a.wait("""
const p = parseFloat((document.querySelector('[data-testid=chart-last-price]')?.textContent || '').replace(/,/g, ''));
return Number.isFinite(p) && p > 63000;""", "the page's BTCUSDT price above 63,000", 60)
        # A MARKET buy of 50 USDT when the price goes below 60000.
        a.click("[data-testid=order-section] [data-testid=tab-schedule]")
        a.click("[data-testid=schedule-type-market]")
        a.type("[data-testid=schedule-amount]", "50")
        a.click("[data-testid=schedule-trigger-price]")
        a.type("[data-testid=schedule-trigger-level]", "60000")
        a.click("[data-testid=schedule-condition-below]")
        a.wait_enabled("[data-testid=schedule-submit]")
        a.click("[data-testid=schedule-submit]")
        self.positions_tab("scheduled")
        a.click("[data-testid=scheduled-tab-pending]")
        a.wait_css("[data-testid=scheduled-card][data-status=pending]", 15)
        # An alert below 60500.
        a.click("[data-testid=alerts-bell]")
        a.wait_css("[data-testid=alerts-popover]")
        a.wait(f"return document.querySelector('[data-testid=alert-pair]')?.value === '{PAIR}'", "the alert pair")
        a.click("[data-testid=alert-condition-below]")
        a.type("[data-testid=alert-price]", "60500")
        a.click("[data-testid=alert-submit]")
        a.wait_css("[data-testid=alert-row][data-active='1']", 15)
        a.click("[data-testid=alerts-bell]")
        before = len(self.orders_sent())

        self.venue.set_mid(PAIR, 59000)
        self.wait_executed(60)
        a.click("[data-testid=alerts-bell]")
        a.wait_css("[data-testid=alert-row][data-active='0']", 30)
        a.click("[data-testid=alerts-bell]")
        placed = self.orders_sent()[before:]
        check(len(placed) == 1 and placed[0]["method"] == "POST", f"the scheduled order reached the venue as {placed}")
        p = placed[0]["params"]
        check((p.get("side"), p.get("type"), p.get("quoteOrderQty")) == ("BUY", "MARKET", "50"), f"the scheduled order was {p}")

    def step6_restart(self):
        a = self.app
        seen_orders = len(self.orders_sent())
        self.stop()
        self.start()
        a = self.app
        a.wait_css(f"[data-testid=favorites-strip] [data-pair={PAIR}]", 30)
        a.wait("return (document.querySelector('[data-testid=tab-trailing]')?.textContent || '').trim() === 'BTC/USDT'",
               "BTC/USDT selected again")
        check(document_lang(a) == self.lang, f"the language is {document_lang(a)!r}")
        check(a.count("[data-testid=titlebar] [data-testid=paper-badge]") == 0, "paper mode came back on")
        self.open_settings("apiKeys")
        a.wait(f"return (document.querySelector('[data-testid=api-status] > span:nth-child(2)')?.textContent || '').trim() === '{STATUS_TEXT[self.lang]}'",
               "the private stream to connect with the stored keys", 60)
        self.close_settings()
        self.positions_tab("scheduled")
        self.wait_executed(30)
        a.click("[data-testid=alerts-bell]")
        a.wait_css("[data-testid=alert-row][data-active='0']", 15)
        a.click("[data-testid=alerts-bell]")
        self.positions_tab("orders")
        a.wait("return document.querySelectorAll('[data-testid=history-row]').length > 0 || "
               "[...document.querySelectorAll('[data-testid=orders-panel] [role=tab]')].length > 0", "the orders panel")
        self.positions_tab("positions")
        a.wait("return !!document.querySelector('[data-testid=positions-list] .pos-card[data-asset=BTC]')",
               "the live BTC holding from the scheduled buy", 30)
        check(len(self.orders_sent()) == seen_orders, "the restart sent orders")

    def step7_reset(self):
        a = self.app
        self.open_settings("data")
        a.click("[data-testid=data-reset-all]")
        a.click("[data-testid=data-reset-confirm]")
        a.wait("return !document.querySelector('[data-testid=settings-dialog]') || "
               "!!document.querySelector('[data-testid=data-reset-all]:not([disabled])')", "the reset to finish", 60)
        after_reset = len(self.venue.requests())
        a.gone_css(f"[data-testid=favorites-strip] [data-pair={PAIR}]", 30)
        self.open_settings("apiKeys")
        # A fresh program speaks Spanish, whatever the pass chose before.
        a.wait("return document.documentElement.lang === 'es'", "the page back in Spanish", 15)
        want = "Todavía no hay credenciales guardadas."
        a.wait("return (document.querySelector('[data-testid=api-has-keys]')?.textContent || '').trim() === arguments[0]",
               "no stored keys", 30, want)
        self.close_settings()
        check(a.count("[data-testid=alerts-badge]") == 0, "an alert count is still shown")
        a.click("[data-testid=alerts-bell]")
        a.wait_css("[data-testid=alerts-popover]")
        check(a.count("[data-testid=alert-row]") == 0, "alerts survived the reset")
        a.click("[data-testid=alerts-bell]")
        # With no open order or pending scheduled order these tabs show their
        # own empty lines (their history stays reachable); the backend keeps no
        # scheduled order either (the executed one was in the history).
        self.positions_tab("scheduled")
        a.wait_css("[data-testid=positions-section] [data-testid=scheduled-empty]", 15)
        check(a.count("[data-testid=scheduled-card]") == 0, "scheduled orders survived the reset")
        left = a.invoke("list_scheduled")
        check(left == [], f"the backend still lists scheduled orders: {left}")
        self.positions_tab("orders")
        a.wait_css("[data-testid=positions-section] [data-testid=orders-empty]", 15)
        check(a.count("[data-testid=open-order-row]") == 0, "open orders are still shown")
        # Nothing is left on disk to bring them back: a fresh start agrees.
        self.stop()
        self.start()
        a = self.app
        a.wait("return document.querySelector('[data-testid=ws-status]')?.dataset.status === 'connected'",
               "the public stream after the reset", 60)
        check(a.count(f"[data-testid=favorites-strip] [data-pair={PAIR}]") == 0, "the favourite came back")
        self.open_settings("apiKeys")
        a.wait("return (document.querySelector('[data-testid=api-has-keys]')?.textContent || '').trim() === arguments[0]",
               "no stored keys after restarting", 30, want)
        self.close_settings()
        # The erased key signs nothing any more, before or after the restart.
        signed = [r["path"] for r in self.venue.requests()[after_reset:] if r["signed"]]
        check(not signed, f"signed requests after the reset: {signed}")


def document_lang(app):
    return app.js("return document.documentElement.lang")


STEPS = [
    ("1 window, public stream, candles and book", "step1_market"),
    ("2 API keys saved, permissions, private stream", "step2_keys"),
    ("3 paper: add balance, MARKET buy, position, nothing sent", "step3_paper"),
    ("4 live: LIMIT buy placed and cancelled", "step4_live"),
    ("5 scheduled order and alert fire on a market move", "step5_triggers"),
    ("6 restart keeps everything", "step6_restart"),
    ("7 reset all gives a fresh program", "step7_reset"),
]


def run_pass(exe, venue, lang, steps, folder):
    print(f"--- pass in {lang}")
    s = Session(exe, venue, lang, folder)
    t0 = time.monotonic()
    passed = []
    try:
        s.start()
        print(f"ok   window up ({time.monotonic() - t0:.1f} s)")
        if lang != "es":
            s.set_language()
            print(f"ok   language {lang} ({time.monotonic() - t0:.1f} s)")
        for name, method in STEPS[:steps]:
            ts = time.monotonic()
            try:
                getattr(s, method)()
            except Exception:
                if folder:
                    keep_evidence(s.app, s.home, folder, f"{lang}-{method}")
                raise
            passed.append(name)
            print(f"ok   {name} ({time.monotonic() - ts:.1f} s, {time.monotonic() - t0:.1f} s in all)", flush=True)
    finally:
        try:
            s.stop()
        except Exception as e:
            print(f"note closing the window: {e}", file=sys.stderr)
        remove_home(s.home)
    return passed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("halvorix")
    ap.add_argument("fake_exchange_server")
    ap.add_argument("--lang", choices=["es", "en", "both"], default="both")
    ap.add_argument("--steps", type=int, default=len(STEPS), help="run the first N steps")
    ap.add_argument("--shots", default=None, help="folder for a screenshot at a failure")
    args = ap.parse_args()
    check(os.environ.get("DISPLAY"), "no DISPLAY: run under scripts/with-xvfb.sh")
    exe = os.path.abspath(args.halvorix)
    check(os.access(exe, os.X_OK), f"{exe} is not an executable")

    folder = make_home("halvorix-e2e-venue-")
    shots = args.shots or folder
    os.makedirs(shots, exist_ok=True)
    venue = Venue(os.path.abspath(args.fake_exchange_server), folder)
    try:
        if args.lang in ("es", "both"):
            run_pass(exe, venue, "es", args.steps, shots)
        if args.lang in ("en", "both"):
            run_pass(exe, venue, "en", args.steps, shots)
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
