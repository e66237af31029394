#!/usr/bin/env python3
"""The market views of the real window against the fake venue (real backend,
WebDriver, the venue's scripted market), compared with what the venue itself
holds:

  1 the title bar shows the public stream connected
  2 the channels the venue has subscribed are exactly those the page asked
    for: the page's rules applied to what the window shows (selected pair,
    interval, favourites, held pairs), and the subscribe/unsubscribe commands
    as the backend logged them
  3 selecting a pair in the favourites bar: its candles are the venue's
    candles, candle by candle (read through the crosshair legend), also after
    switching the interval; the live candle moves to a price the venue is
    steered to
  4 the order book's top rows equal the venue's book at one of its versions,
    sample after sample at rising versions, with no new snapshot: it follows
    the increments
  5 the trades tape holds the venue's trades, every one, newest first
  6 with the venue's keys saved, a MARKET buy from the order form appears in
    the positions panel; its value and profit follow the prices the venue is
    steered to; closing it at 100 % sells the position at the venue

    unshare -n sh -c 'ip link set lo up && exec scripts/with-xvfb.sh \\
        python3 tests/e2e/test_market_window.py <halvorix> <fake_exchange_server> [--shots DIR]'

Exits non-zero at the first failure (with a screenshot in --shots).
"""

import argparse
import glob
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import ELEMENT_KEY, App, Failure, Venue, check, keep_evidence, make_home, remove_home  # noqa: E402

FAVORITES = ["BTCUSDT", "ETHUSDT", "SOLUSDT"]
FIRST = "BTCUSDT"
PAIR = "ETHUSDT"
KEY = "fake-api-key"
SECRET = "fake-api-secret"
BOOK_LEVELS = 20

NUMBER = re.compile(r"[-+]?\d[\d,]*(?:\.\d+)?")


def num(text):
    """The first number in a text as the page writes it (en-US grouping)."""
    m = NUMBER.search(text or "")
    if not m:
        raise Failure(f"no number in {text!r}")
    return float(m.group(0).replace(",", ""))


def preset_home(home):
    """The favourites and the selected pair as a earlier run would have left them."""
    folder = os.path.join(home, "data", "com.halvorix.app")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "settings.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump({"favorites_state": {"favorites": FAVORITES, "selectedSymbol": FIRST}}, f)


# --- what the page asked for ---------------------------------------------------

PAGE_STATE = """
const trailing = (document.querySelector('[data-testid=tab-trailing]')?.textContent || '').trim();
return {
  selected: trailing.includes('/') ? trailing.replace('/', '') : null,
  interval: document.querySelector('[data-testid=chart-panel] [data-interval][aria-pressed=true]')?.dataset.interval ?? null,
  favorites: [...document.querySelectorAll('[data-testid=favorites-strip] [data-pair]')].map((e) => e.dataset.pair),
  held: [...document.querySelectorAll('[data-testid=positions-list] .pos-card[data-asset]')].map((e) => e.dataset.asset + 'USDT'),
};
"""


def wanted_channels(state):
    """The channels the page's rules give for what the window shows: the
    selected pair's depth, candles and trades, a best bid/ask per favourite,
    then one per held pair that is not a favourite (under the 30 of the budget
    here, so nothing is set aside)."""
    out = set()
    sel = state["selected"]
    if sel:
        out |= {f"q.depth@100ms@{sel}", f"q.kline@{sel}@{state['interval']}", f"q.trades@100ms@{sel}"}
    for p in state["favorites"] + [h for h in state["held"] if h not in state["favorites"]]:
        out.add(f"q.book_ticker@100ms@{p}")
    return out


LOG_LINE = re.compile(r"WS público: (SUBSCRIPTION|UNSUBSCRIPTION) (\S+)")


def logged_channels(home):
    """The channels the page's commands left open, replayed from the backend's
    log lines "WS público: SUBSCRIPTION|UNSUBSCRIPTION <channel>"."""
    open_now = set()
    files = sorted(glob.glob(os.path.join(home, "**", "logs", "*.log"), recursive=True), key=os.path.getmtime)
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = LOG_LINE.search(line)
                if m:
                    (open_now.add if m.group(1) == "SUBSCRIPTION" else open_now.discard)(m.group(2))
    return open_now


def venue_channels(venue):
    public = ("q.depth@", "q.kline@", "q.trades@", "q.book_ticker@")
    return {c for c in venue.http("GET", "/__fake/subscriptions") if c.startswith(public)}


class MarketWindow:
    def __init__(self, exe, venue, shots):
        self.exe = exe
        self.venue = venue
        self.shots = shots
        self.home = make_home("halvorix-e2e-market-")
        preset_home(self.home)
        self.app = None

    def start(self):
        self.app = App(self.exe, self.home, self.venue.ca_file)
        self.app.wait("return document.body && document.body.dataset.ready === '1'", "the page to be ready", 90)

    def stop(self):
        if self.app:
            self.app.close()
            self.app = None

    # --- shared checks --------------------------------------------------------
    def channels_agree(self, what):
        """Waits until the venue's channels, the rules applied to the window and
        the logged commands are one and the same set."""
        last = {}

        def agree():
            state = self.app.js(PAGE_STATE)
            if not state["selected"] or not state["interval"]:
                return False
            last.update(state=state, rules=wanted_channels(state), log=logged_channels(self.home),
                        venue=venue_channels(self.venue))
            return last["rules"] == last["venue"] == last["log"]

        deadline = time.monotonic() + 60
        while not agree():
            if time.monotonic() > deadline:
                raise Failure(f"channels ({what}) differ: page state {last.get('state')}\n"
                              f"  rules-venue {sorted(last['rules'] - last['venue'])} venue-rules {sorted(last['venue'] - last['rules'])}\n"
                              f"  log-venue {sorted(last['log'] - last['venue'])} venue-log {sorted(last['venue'] - last['log'])}")
            time.sleep(0.25)
        return last["venue"]

    def wait_chart(self, pair):
        a = self.app
        base = pair[:-4]
        a.wait("return (document.querySelector('[data-testid=tab-trailing]')?.textContent || '').trim() === arguments[0]",
               f"{base}/USDT selected", 30, f"{base}/USDT")
        a.wait("return document.querySelectorAll('[data-testid=chart-canvas] canvas').length > 0 "
               "&& !document.querySelector('[data-testid=chart-loading]') && !document.querySelector('[data-testid=chart-error]')",
               "the chart to draw its candles", 60)

    # --- the crosshair legend ---------------------------------------------------
    def chart_box(self):
        return self.app.js("const r = document.querySelector('[data-testid=chart-canvas]').getBoundingClientRect();"
                           "return {w: r.width, h: r.height};")

    def hover(self, dx, dy=0, jiggle=False):
        canvas = {ELEMENT_KEY: self.app.element("[data-testid=chart-canvas]")}
        x, y = int(dx), int(dy)
        if jiggle:
            # The legend follows the crosshair: moving away and back redraws it
            # from the candle as it is now.
            self.app.pointer(canvas, x - 2, y, [{"type": "pointerMove", "duration": 0, "x": x, "y": y, "origin": canvas}])
        else:
            self.app.pointer(canvas, x, y)

    def legend(self):
        """The legend's candle: (day, hour, minute, O, H, L, C) or None."""
        texts = self.app.js("return [...document.querySelectorAll('[data-testid=chart-legend] > span')].map((s) => s.textContent)")
        if not texts or "—" in texts[1]:
            return None
        m = re.search(r"(\d{1,2})\D+?(\d{1,2}):(\d{2})", texts[0])
        check(m, f"no time in the legend {texts[0]!r}")
        return (int(m.group(1)), int(m.group(2)), int(m.group(3)), num(texts[1]), num(texts[2]), num(texts[3]), num(texts[4]))

    def legend_candles(self, count=9):
        """Candles read by hovering at `count` places across the chart."""
        box = self.chart_box()
        w, h = box["w"], box["h"]
        seen = {}
        for i in range(count):
            dx = -w / 2 + 20 + i * (w - 120) / max(1, count - 1)
            self.hover(dx, -h / 6)
            got = self.legend()
            if got:
                seen[got[:3]] = got
        return list(seen.values())

    def last_candle_x(self):
        """The horizontal offset of the newest candle: scanning from the right
        edge, the first place where the legend shows a candle."""
        box = self.chart_box()
        w, h = box["w"], box["h"]
        for step in range(0, int(w / 2), 3):
            dx = w / 2 - 4 - step
            self.hover(dx, -h / 6)
            if self.legend():
                return dx
        raise Failure("no candle under the pointer anywhere on the chart")

    def compare_candles(self, pair, interval_rest, seconds):
        """Each hovered candle equals the venue's candle of the same time."""
        hovered = self.legend_candles()
        # After the hovering, so that a candle opened meanwhile is there too.
        rows = self.venue.http("GET", f"/api/v3/klines?symbol={pair}&interval={interval_rest}&limit=1000")
        by_time = {}
        for r in rows:
            t = time.localtime(r[0] / 1000)
            by_time[(t.tm_mday, t.tm_hour, t.tm_min)] = (r[0], float(r[1]), float(r[2]), float(r[3]), float(r[4]))
        newest = max(r[0] for r in rows)
        closed = []
        for c in hovered:
            fake = by_time.get(c[:3])
            check(fake, f"the chart shows a candle at {c[:3]} that the venue does not have ({interval_rest})")
            if fake[0] >= newest - seconds * 1000:
                continue  # the live candle (and the one that may just have closed) is compared below
            check(tuple(round(x, 2) for x in c[3:]) == tuple(round(x, 2) for x in fake[1:]),
                  f"candle {c[:3]}: the chart shows O/H/L/C {c[3:]}, the venue {fake[1:]}")
            closed.append(c)
        check(len(closed) >= 5, f"only {len(closed)} closed candles could be compared: {hovered}")
        return len(closed)

    # --- steps ------------------------------------------------------------------
    def step_connected(self):
        a = self.app
        a.wait("return document.querySelector('[data-testid=ws-status]')?.dataset.status === 'connected'",
               "the title bar to show the public stream connected", 60)
        label = a.js("return document.querySelector('[data-testid=ws-status]').getAttribute('aria-label')")
        check(label and label.endswith(": Conectado"), f"the public stream's label is {label!r}")
        self.wait_chart(FIRST)
        self.channels_agree(f"{FIRST} selected")

    def step_select_pair(self):
        a = self.app
        a.click(f"[data-testid=favorites-strip] [data-pair={PAIR}]")
        self.wait_chart(PAIR)
        got = self.channels_agree(f"{PAIR} selected")
        for c in (f"q.depth@100ms@{PAIR}", f"q.kline@{PAIR}@Min1", f"q.trades@100ms@{PAIR}", f"q.book_ticker@100ms@{FIRST}"):
            check(c in got, f"{c} is not subscribed: {sorted(got)}")
        check(not any(c.endswith("@" + FIRST) and "book_ticker" not in c for c in got), f"{FIRST}'s channels stayed: {sorted(got)}")
        n = self.compare_candles(PAIR, "1m", 60)
        print(f"     {n} closed 1m candles equal the venue's")

    def step_live_candle(self):
        """The newest candle follows the price the venue is steered to."""
        mid = self.venue.http("GET", f"/api/v3/ticker/24hr?symbol={PAIR}")
        target = round(float(mid["lastPrice"]) * 1.03, 2)
        self.venue.http("POST", f"/__fake/hold?symbol={PAIR}&on=1")
        self.venue.set_mid(PAIR, target)
        book = self.touch_after_jump(target)
        deadline = time.monotonic() + 30
        last = None
        x = self.last_candle_x()
        while True:
            self.hover(x, 0, jiggle=True)
            last = self.legend()
            if last is None:
                x = self.last_candle_x()
            elif round(last[6], 2) in book and last[4] >= max(book) - 0.001:
                break
            if time.monotonic() > deadline:
                raise Failure(f"the live candle did not follow the venue to {target}: legend {last}, touch {book}")
            time.sleep(0.3)
        rows = self.venue.http("GET", f"/api/v3/klines?symbol={PAIR}&interval=1m&limit=2")
        check(round(float(rows[-1][4]), 2) in book, f"the venue's own candle closes at {rows[-1][4]}, not at {book}")
        print(f"     live candle closes at {last[6]} after the venue moved to {target}")

    def touch_after_jump(self, target):
        """The venue's best bid and ask once its book sits around `target`."""
        deadline = time.monotonic() + 15
        while True:
            books = self.venue.http("GET", f"/__fake/book?symbol={PAIR}&levels=1")
            b = books[-1]
            bid, ask = float(b["bids"][0][0]), float(b["asks"][0][0])
            if bid <= target <= ask:
                return {round(bid, 2), round(ask, 2)}
            if time.monotonic() > deadline:
                raise Failure(f"the venue's book did not move to {target}: {b}")
            time.sleep(0.1)

    def step_interval(self):
        a = self.app
        self.venue.http("POST", f"/__fake/hold?symbol={PAIR}&on=0")
        a.click("[data-testid=chart-panel] [data-interval=Min5]")
        a.wait("return document.querySelector('[data-testid=chart-panel] [data-interval=Min5]')?.getAttribute('aria-pressed') === 'true'",
               "the 5m interval to be pressed")
        self.wait_chart(PAIR)
        got = self.channels_agree("interval 5m")
        check(f"q.kline@{PAIR}@Min5" in got and f"q.kline@{PAIR}@Min1" not in got, f"the candle channel did not move to Min5: {sorted(got)}")
        n = self.compare_candles(PAIR, "5m", 300)
        print(f"     {n} closed 5m candles equal the venue's")

    def page_book(self):
        return self.app.js("""
const side = (css) => [...document.querySelectorAll(css + ' .ob-row')].map((r) => ({
  price: Number(r.dataset.price), qty: r.querySelector('.ob-qty')?.textContent ?? '' }));
return { bids: side('[data-testid=orderbook-bids]'), asks: side('[data-testid=orderbook-asks]') };
""")

    def step_book(self):
        a = self.app
        a.wait("return document.querySelectorAll('[data-testid=orderbook-bids] .ob-row').length >= arguments[0] "
               "&& document.querySelectorAll('[data-testid=orderbook-asks] .ob-row').length >= arguments[0]",
               "order book rows", 60, BOOK_LEVELS)
        snapshots_before = self.depth_requests()
        check(snapshots_before >= 1, "the venue saw no book snapshot request")
        matched = []
        deadline = time.monotonic() + 90
        while len(matched) < 6:
            page = self.page_book()
            bids = sorted(page["bids"], key=lambda r: -r["price"])[:BOOK_LEVELS]
            asks = sorted(page["asks"], key=lambda r: r["price"])[:BOOK_LEVELS]
            page_key = ([(round(r["price"], 2), round(num(r["qty"]), 6)) for r in bids],
                        [(round(r["price"], 2), round(num(r["qty"]), 6)) for r in asks])
            versions = [b["version"] for b in self.venue.http("GET", f"/__fake/book?symbol={PAIR}&levels={BOOK_LEVELS}")
                        if ([(round(float(p), 2), round(float(q), 6)) for p, q in b["bids"]],
                            [(round(float(p), 2), round(float(q), 6)) for p, q in b["asks"]]) == page_key]
            if versions and (not matched or max(versions) > matched[-1]):
                matched.append(max(versions))
            if time.monotonic() > deadline:
                raise Failure(f"the book shown matched the venue's at versions {matched} only; last page book {page_key}")
            time.sleep(0.7)
        check(self.depth_requests() == snapshots_before, "the book was snapshotted again instead of following the increments")
        print(f"     top {BOOK_LEVELS} rows a side equal the venue's book at versions {matched}")

    def depth_requests(self):
        return len([r for r in self.venue.requests() if r["path"] == "/api/v3/depth" and r["params"].get("symbol") == PAIR])

    def step_tape(self):
        a = self.app
        a.click("[data-testid=orderbook-panel] .ob-tabs [role=tab]:nth-child(2)")
        a.wait("return document.querySelectorAll('[data-testid=trades-tape] .tape-row').length >= 20", "trades on the tape", 30)
        first_newest = None
        deadline = time.monotonic() + 30
        while True:
            rows = a.js("""
return [...document.querySelectorAll('[data-testid=trades-tape] .tape-row')].map((r) => ({
  id: r.dataset.tradeId, sell: r.classList.contains('ob-ask'),
  price: r.querySelector('.ob-price').textContent, qty: r.querySelector('.ob-qty').textContent }));
""")
            fake = {t["tradeId"]: t for t in self.venue.http("GET", f"/__fake/trades?symbol={PAIR}")}
            ids = [int(r["id"]) for r in rows]
            check(ids == list(range(ids[0], ids[0] - len(ids), -1)), f"the tape is not every trade, newest first: {ids}")
            for r in rows:
                t = fake.get(r["id"])
                check(t, f"trade {r['id']} on the tape is not one of the venue's")
                check(abs(num(r["price"]) - float(t["price"])) < 1e-9 and r["qty"] == t["qty"] and r["sell"] == (t["tradeType"] == 2),
                      f"trade {r['id']}: the tape shows {r}, the venue pushed {t}")
            if first_newest is None:
                first_newest = ids[0]
            elif ids[0] > first_newest:
                break
            if time.monotonic() > deadline:
                raise Failure(f"the tape stopped at trade {ids[0]}")
            time.sleep(0.5)
        print(f"     {len(rows)} trades on the tape equal the venue's, up to trade {ids[0]}")
        a.click("[data-testid=orderbook-panel] .ob-tabs [role=tab]:nth-child(1)")

    def open_settings(self, section):
        self.app.open_settings(section)

    def step_keys(self):
        a = self.app
        self.open_settings("apiKeys")
        a.type("[data-testid=api-key-input]", KEY)
        a.type("[data-testid=api-secret-input]", SECRET)
        a.click("[data-testid=api-save]")
        a.click("[data-testid=real-keys-confirm-button]")
        a.wait_css("[data-testid=permissions-box]", 60)
        a.wait("return (document.querySelector('[data-testid=api-status] > span:nth-child(2)')?.textContent || '').trim() === 'Conectado'",
               "the private stream to connect", 60)
        a.click("[data-testid=settings-close]")
        a.gone_css("[data-testid=settings-dialog]")

    def type_exactly(self, css, text):
        """Types into a field until it holds exactly `text` (a re-render between
        clearing and typing can put the old value back in front)."""
        for _ in range(5):
            self.app.type(css, text)
            if self.app.js("return document.querySelector(arguments[0]).value", css) == text:
                return
            time.sleep(0.3)
        raise Failure(f"{css} does not take {text!r}")

    def card_figures(self):
        """(free quantity, value, profit) of the PAIR card, or None."""
        texts = self.app.js(f"""
const card = document.querySelector('[data-testid=positions-list] .pos-card[data-asset={PAIR[:-4]}]');
return card ? [...card.querySelectorAll('.pos-figs > span')].map((s) => s.textContent) : null;
""")
        if not texts or any("—" in t for t in texts[1:]):
            return None
        return num(texts[1]), num(texts[2]), num(texts[3])

    def step_position(self):
        a = self.app
        before = len(self.venue.orders())
        a.click("[data-testid=positions-section] [data-tab=positions]")
        a.click("[data-testid=order-section] [data-testid=tab-operate]")
        a.click("[data-testid=order-side-buy]")
        a.click("[data-testid=order-type-market]")
        self.type_exactly("[data-testid=order-amount]", "500")
        a.wait_enabled("[data-testid=order-submit]")
        check(a.js("return document.querySelector('[data-testid=order-amount]').value") == "500", "the amount changed before sending")
        a.click("[data-testid=order-submit]")
        a.wait(f"return !!document.querySelector('[data-testid=positions-list] .pos-card[data-asset={PAIR[:-4]}]')",
               f"a {PAIR[:-4]} position", 60)
        orders = self.venue.orders()[before:]
        check(len(orders) == 1 and (orders[0]["symbol"], orders[0]["side"], orders[0]["type"], orders[0]["status"],
                                    orders[0]["origQuoteOrderQty"]) == (PAIR, "BUY", "MARKET", "FILLED", "500"),
              f"the venue's orders after the buy: {orders}")
        self.channels_agree(f"{PAIR} held")

        # The profit follows the price the venue is steered to.
        entry = float(orders[0]["cummulativeQuoteQty"]) / float(orders[0]["executedQty"])
        self.venue.http("POST", f"/__fake/hold?symbol={PAIR}&on=1")
        seen = []
        for factor in (1.04, 0.96):
            target = round(entry * factor, 2)
            self.venue.set_mid(PAIR, target)
            touch = self.touch_after_jump(target)
            deadline = time.monotonic() + 30
            while True:
                fig = self.card_figures()
                if fig and any(abs(fig[1] - fig[0] * p) <= 0.011 for p in touch):
                    break
                if time.monotonic() > deadline:
                    raise Failure(f"the position's value did not follow the venue to {target}: figures {fig}, touch {touch}")
                time.sleep(0.3)
            seen.append(fig)
        (qty, up_value, up_pnl), (_, down_value, down_pnl) = seen
        check(up_pnl > 0 > down_pnl, f"profit {up_pnl} at +4 % and {down_pnl} at -4 %")
        check(abs((up_pnl - down_pnl) - (up_value - down_value)) <= 0.021,
              f"the profit moved by {up_pnl - down_pnl:.2f}, the value by {up_value - down_value:.2f}")
        print(f"     {qty} {PAIR[:-4]}: value {up_value} / {down_value}, profit {up_pnl:+} / {down_pnl:+} USDT")

        # Closing it all sells it at the venue.
        a.click(f"[data-testid=positions-list] .pos-card[data-asset={PAIR[:-4]}] [data-pct='100']")
        a.wait(f"return !!document.querySelector('[data-testid=positions-list] .pos-card[data-asset={PAIR[:-4]}] .pos-btn-armed')",
               "the close confirmation", 10)
        a.click(f"[data-testid=positions-list] .pos-card[data-asset={PAIR[:-4]}] [data-pct='100']")
        a.gone_css(f"[data-testid=positions-list] .pos-card[data-asset={PAIR[:-4]}]", 60)
        sells = self.venue.orders()[before + 1:]
        check(len(sells) == 1 and (sells[0]["symbol"], sells[0]["side"], sells[0]["type"], sells[0]["status"]) ==
              (PAIR, "SELL", "MARKET", "FILLED"), f"the venue's orders after closing: {sells}")
        check(abs(float(sells[0]["origQty"]) - qty) < 1e-9, f"sold {sells[0]['origQty']} of a position of {qty}")
        self.venue.http("POST", f"/__fake/hold?symbol={PAIR}&on=0")
        print(f"     closed: the venue sold {sells[0]['origQty']} {PAIR[:-4]}")


STEPS = [
    ("1 title bar connected, channels as asked", "step_connected"),
    ("2 selecting a pair: channels move, candles are the venue's", "step_select_pair"),
    ("3 the live candle follows the venue", "step_live_candle"),
    ("4 interval 5m: channel and candles", "step_interval"),
    ("5 order book follows the venue's book", "step_book"),
    ("6 trades tape holds the venue's trades", "step_tape"),
    ("7 keys saved, private stream connected", "step_keys"),
    ("8 position bought, profit follows the price, closed", "step_position"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("halvorix")
    ap.add_argument("fake_exchange_server")
    ap.add_argument("--shots", default=None, help="folder for the venue's output and a screenshot at a failure")
    args = ap.parse_args()
    check(os.environ.get("DISPLAY"), "no DISPLAY: run under scripts/with-xvfb.sh")
    exe = os.path.abspath(args.halvorix)
    check(os.access(exe, os.X_OK), f"{exe} is not an executable")

    folder = make_home("halvorix-e2e-market-venue-")
    shots = args.shots or folder
    os.makedirs(shots, exist_ok=True)
    venue = Venue(os.path.abspath(args.fake_exchange_server), folder)
    w = MarketWindow(exe, venue, shots)
    t0 = time.monotonic()
    try:
        w.start()
        print(f"ok   window up ({time.monotonic() - t0:.1f} s)", flush=True)
        for name, method in STEPS:
            ts = time.monotonic()
            try:
                getattr(w, method)()
            except Exception:
                keep_evidence(w.app, w.home, shots, f"market-{method}")
                raise
            print(f"ok   {name} ({time.monotonic() - ts:.1f} s)", flush=True)
    finally:
        try:
            w.stop()
        except Exception as e:
            print(f"note closing the window: {e}", file=sys.stderr)
        remove_home(w.home)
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
