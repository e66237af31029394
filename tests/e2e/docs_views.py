#!/usr/bin/env python3
"""Screenshots of the real window's main views for the docs, through WebDriver:
the program (test build) against the fake venue, a throwaway HOME preset with
a selected pair, favourites, theme, language and window size (and, with
--keys, the venue's key saved from the settings as a user would).

    unshare -n sh -c 'ip link set lo up && exec scripts/with-xvfb.sh python3 tests/e2e/docs_views.py \\
        build/test/halvorix build/test/tests/fake_exchange_server --out docs/screenshots'

Views (file names under --out, prefixed with --prefix):
  main         chart with candles, order book, order form
  trades       the trades tape in the book column
  settings     the settings dialog at its appearance section
  positions    paper mode: two positions after MARKET buys and a partial sell
  performance  the performance view counting that sell
  log          the log panel open over the main row
  orders       paper mode: the open-orders table with limit buys far below the market
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import App, Failure, Venue, check, make_home, remove_home  # noqa: E402

KEY = "fake-api-key"
SECRET = "fake-api-secret"
FAVORITES = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "BNBUSDT", "XRPUSDT"]
ALL_VIEWS = ["main", "trades", "settings", "positions", "performance", "log", "orders"]


def preset_home(home, width, height, theme, lang, paper, density="compact"):
    data = os.path.join(home, "data", "com.halvorix.app")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, ".window-state.json"), "w") as f:
        json.dump({"main": {"width": width, "height": height, "x": 0, "y": 0, "maximized": False,
                            "visible": True, "fullscreen": False}}, f)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"preferences": {"theme": theme, "language": lang, "paperTrading": paper, "density": density},
                   "favorites_state": {"favorites": FAVORITES, "selectedSymbol": FAVORITES[0]}}, f)


class Views:
    def __init__(self, app, out, prefix, settle):
        self.a = app
        self.out = out
        self.prefix = prefix
        self.settle = settle

    def shot(self, name):
        # No toast over the view, and a book with rows on both sides.
        self.a.gone_css("[data-sonner-toast]", 30)
        self.a.wait("return document.querySelectorAll('[data-testid=orderbook-bids] .ob-row').length > 5 "
                    "|| !document.querySelector('[data-testid=orderbook-bids]')", "order book rows", 60)
        time.sleep(self.settle)
        path = os.path.join(self.out, f"{self.prefix}{name}.png")
        self.a.screenshot(path)
        print(path, flush=True)

    def wait_market(self):
        a = self.a
        a.wait("return document.querySelector('[data-testid=ws-status]')?.dataset.status === 'connected'",
               "the public stream to connect", 90)
        a.wait("return document.querySelectorAll('[data-testid=chart-canvas] canvas').length > 0 "
               "&& !document.querySelector('[data-testid=chart-loading]') && !document.querySelector('[data-testid=chart-error]')",
               "the chart's candles", 90)
        a.wait("return document.querySelectorAll('[data-testid=orderbook-bids] .ob-row').length > 5 "
               "&& document.querySelectorAll('[data-testid=orderbook-asks] .ob-row').length > 5",
               "order book rows", 90)
        # The chart's drawing (candles and both axes) fills its panel's width.
        gap = a.js("const c = document.querySelector('[data-testid=chart-canvas]');"
                   "const t = c && c.querySelector('table');"
                   "return c && t ? Math.round(c.getBoundingClientRect().right - t.getBoundingClientRect().right) : null")
        check(gap is None or abs(gap) <= 2, f"the chart leaves {gap} px empty at its right edge")

    def open_settings(self, section):
        self.a.open_settings(section)

    def close_settings(self):
        self.a.click("[data-testid=settings-close]")
        self.a.gone_css("[data-testid=settings-dialog]")

    def save_keys(self):
        a = self.a
        self.open_settings("apiKeys")
        a.type("[data-testid=api-key-input]", KEY)
        a.type("[data-testid=api-secret-input]", SECRET)
        a.click("[data-testid=api-save]")
        a.click("[data-testid=real-keys-confirm-button]")
        a.wait_css("[data-testid=permissions-box]", 60)
        self.close_settings()

    def replace_text(self, css, text):
        # Select all, then type over it: a cleared amount field takes the
        # chosen quick amount back before the first key arrives.
        a = self.a
        el = a.element(css)
        a.d.s("POST", f"/element/{el}/value", {"text": "\ue009a\ue009" + text})
        a.wait("return document.querySelector(arguments[0])?.value === arguments[1]", f"{css} to read {text}", 10, css, text)

    def positions_tab(self, tab):
        self.a.click(f"[data-testid=positions-section] [data-tab={tab}]")
        self.a.wait_css(f"[data-testid=positions-section] [data-tab={tab}][data-active='1']")

    def select_pair(self, pair):
        a = self.a
        a.click(f"[data-testid=favorites-strip] [data-pair={pair}]")
        base = pair[:-4]
        a.wait("return (document.querySelector('[data-testid=tab-trailing]')?.textContent || '').trim() === arguments[0]",
               f"{pair} selected", 30, f"{base}/USDT")

    def market_order(self, side, amount=None, pct=None):
        a = self.a
        a.click("[data-testid=order-section] [data-testid=tab-operate]")
        a.click(f"[data-testid=order-side-{side}]")
        a.click("[data-testid=order-type-market]")
        if amount is not None:
            self.replace_text("[data-testid=order-amount]", str(amount))
        if pct is not None:
            a.js("""for (const b of document.querySelectorAll('[data-testid=order-form] button'))
                      if (b.textContent.trim() === arguments[0]) { b.click(); return; }""", f"{pct} %")
        a.wait_enabled("[data-testid=order-submit]")
        a.click("[data-testid=order-submit]")

    def limit_buy(self, pair, price, amount):  # amount in USDT
        a = self.a
        self.select_pair(pair)
        a.click("[data-testid=order-section] [data-testid=tab-operate]")
        a.click("[data-testid=order-side-buy]")
        a.click("[data-testid=order-type-limit]")
        self.replace_text("[data-testid=order-price]", str(price))
        self.replace_text("[data-testid=order-amount]", str(amount))
        a.wait_enabled("[data-testid=order-submit]")
        a.click("[data-testid=order-submit]")

    def open_orders_in_paper(self):
        a = self.a
        a.wait_css("[data-testid=titlebar] [data-testid=paper-badge]", 30)
        self.limit_buy("ETHUSDT", 100, 40)
        self.limit_buy("BTCUSDT", 1000.5, 25)
        self.positions_tab("orders")
        a.wait("return document.querySelectorAll('[data-testid=open-order-row]').length >= 2", "two open orders", 60)

    def trades_in_paper(self):
        a = self.a
        a.wait_css("[data-testid=titlebar] [data-testid=paper-badge]", 30)
        self.select_pair("ETHUSDT")
        self.market_order("buy", amount=800)
        self.select_pair("BTCUSDT")
        self.market_order("buy", amount=1500)
        self.positions_tab("positions")
        a.wait("return !!document.querySelector('[data-testid=positions-list] .pos-card[data-asset=BTC]') "
               "&& !!document.querySelector('[data-testid=positions-list] .pos-card[data-asset=ETH]')",
               "the BTC and ETH positions", 60)
        self.market_order("sell", pct=25)
        time.sleep(2.0)
        a.click("[data-testid=order-side-buy]")  # back to the buy side for the picture


def run(args):
    exe = os.path.abspath(args.halvorix)
    folder = make_home("halvorix-docs-venue-")
    home = make_home("halvorix-docs-")
    width, height = (int(x) for x in args.size.split("x"))
    views = args.views.split(",") if args.views else ALL_VIEWS
    # Paper mode always: its account gives the order form a balance without
    # keys; positions and performance come from its MARKET orders.
    paper = True
    trades = any(v in views for v in ("positions", "performance"))
    preset_home(home, width, height, args.theme, args.lang, paper, args.density)
    os.makedirs(args.out, exist_ok=True)
    # The venue's full-book market: every depth increment rewrites the whole
    # book around the price, so the book shown is never crossed by levels
    # the random walk left behind.
    venue = Venue(os.path.abspath(args.fake_exchange_server), folder, ["--load", "0"])
    app = None
    try:
        app = App(exe, home, venue.ca_file)
        app.wait("return document.body && document.body.dataset.ready === '1'", "the page to be ready", 120)
        v = Views(app, args.out, args.prefix, args.settle)
        if args.keys:
            v.save_keys()
        v.wait_market()
        if trades:
            v.trades_in_paper()
        if "main" in views:
            v.positions_tab("positions")
            v.shot("main")
        if "positions" in views:
            v.positions_tab("positions")
            v.shot("positions")
        if "performance" in views:
            v.positions_tab("performance")
            v.shot("performance")
            v.positions_tab("positions")
        if "trades" in views:
            app.js("""for (const b of document.querySelectorAll('[data-testid=orderbook-panel] [role=tab]'))
                        if (b.getAttribute('aria-selected') !== 'true') { b.click(); return; }""")
            app.wait("return document.querySelectorAll('[data-testid=orderbook-panel] .tape-row').length > 3",
                     "rows in the trades tape", 60)
            v.shot("trades")
            app.js("document.querySelector('[data-testid=orderbook-panel] [role=tab]').click()")
        if "settings" in views:
            v.open_settings("appearance")
            v.shot("settings")
            v.close_settings()
        if "orders" in views:
            v.open_orders_in_paper()
            v.shot("orders")
        if "log" in views:
            app.js("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'L', code: 'KeyL', ctrlKey: true, shiftKey: true, bubbles: true}))")
            app.wait("return !!document.querySelector('.log-panel[data-open]')", "the log panel", 15)
            v.shot("log")
    except Exception:
        if app:
            try:
                app.screenshot(os.path.join(args.out, f"{args.prefix}failure.png"))
            except Exception:
                pass
        raise
    finally:
        if app:
            try:
                app.close()
            except Exception as e:
                print(f"note closing the window: {e}", file=sys.stderr)
        venue.stop()
        remove_home(home)
        remove_home(folder)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("halvorix")
    ap.add_argument("fake_exchange_server")
    ap.add_argument("--out", required=True)
    ap.add_argument("--prefix", default="", help="prefix of the file names")
    ap.add_argument("--size", default="1440x900")
    ap.add_argument("--theme", default="obsidian")
    ap.add_argument("--density", default="compact", choices=["compact", "comfortable", "spacious"])
    ap.add_argument("--lang", default="es", choices=["es", "en"])
    ap.add_argument("--views", default=None, help=f"comma-separated subset of {','.join(ALL_VIEWS)}")
    ap.add_argument("--keys", action="store_true", help="save the venue's API key from the settings first")
    ap.add_argument("--settle", type=float, default=2.0, help="seconds to let the view settle before each shot")
    args = ap.parse_args()
    check(os.environ.get("DISPLAY"), "no DISPLAY: run under scripts/with-xvfb.sh")
    run(args)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
