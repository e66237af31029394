#!/usr/bin/env python3
"""A pair left after selecting it keeps a live price in the real window
(real backend, WebDriver, the fake venue):

  1 with the venue's keys saved, pair A (ETHUSDT) is selected and a MARKET buy
    from the order form makes it a position; an alert line on A waits 2.5 %
    above the venue's price (stored before the start, as an earlier session
    leaves it)
  2 pair B (BTCUSDT) is selected: A's trades stop coming, its best bid/ask
    channel (a favourite) stays
  3 the venue moves A's market 5 % up: A's favourites card and the value of
    the A position follow within a few seconds, and the alert line on A fires
    (the crossing banner names A, and A's card pulses)

    unshare -n sh -c 'ip link set lo up && exec scripts/with-xvfb.sh \\
        python3 tests/e2e/test_left_pair_prices.py <halvorix> <fake_exchange_server> [--shots DIR]'

Exits non-zero at the first failure (with a screenshot in --shots).
"""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import App, Failure, check, make_home, run_held_pair_steps  # noqa: E402

PAIR_A = "ETHUSDT"
PAIR_B = "BTCUSDT"
FAVORITES = [PAIR_B, PAIR_A, "SOLUSDT"]
START = 3200.0  # A's price, held by the venue until the move
LINE = round(START * 1.025, 2)
MOVED = round(START * 1.05, 2)
KEY = "fake-api-key"
SECRET = "fake-api-secret"
FOLLOW_S = 10  # "within a few seconds", with room for a loaded machine

NUMBER = re.compile(r"[-+]?\d[\d,]*(?:\.\d+)?")


def num(text):
    """The first number in a text as the page writes it (en-US grouping)."""
    m = NUMBER.search(text or "")
    if not m:
        raise Failure(f"no number in {text!r}")
    return float(m.group(0).replace(",", ""))


def preset_home(home):
    """Favourites, B selected, and an alert line on A, as an earlier session leaves them."""
    folder = os.path.join(home, "data", "com.halvorix.app")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "settings.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump({
            "favorites_state": {"favorites": FAVORITES, "selectedSymbol": PAIR_B},
            "drawings_state": {PAIR_A: [{"id": "a-line", "price": LINE}]},
        }, f)


CARD = "[data-testid=favorites-strip] [data-pair={}]"
POSITION = f"[data-testid=positions-list] .pos-card[data-asset={PAIR_A[:-4]}]"


class LeftPair:
    def __init__(self, exe, venue):
        self.venue = venue
        self.home = make_home("halvorix-e2e-left-pair-")
        preset_home(self.home)
        self.app = App(exe, self.home, venue.ca_file)
        self.app.wait("return document.body && document.body.dataset.ready === '1'", "the page to be ready", 90)

    def stop(self):
        if self.app:
            self.app.close()
            self.app = None

    def wait_selected(self, pair):
        self.app.wait("return (document.querySelector('[data-testid=tab-trailing]')?.textContent || '').trim() === arguments[0]",
                      f"{pair[:-4]}/USDT selected", 30, f"{pair[:-4]}/USDT")

    def card_price(self, pair):
        return self.app.text(CARD.format(pair) + " .fav-price")

    def position_figures(self):
        """(quantity, value) of the A position card, or None while either is unknown."""
        texts = self.app.js("const c = document.querySelector(arguments[0]);"
                            "return c ? [...c.querySelectorAll('.pos-figs > span')].map((s) => s.textContent) : null;", POSITION)
        if not texts or "—" in texts[1] or "—" in texts[2]:
            return None
        return num(texts[1]), num(texts[2])

    # --- steps ------------------------------------------------------------------
    def step_keys_and_position(self):
        a = self.app
        a.wait("return document.querySelector('[data-testid=ws-status]')?.dataset.status === 'connected'",
               "the public stream to connect", 60)
        a.open_settings("apiKeys")
        a.type("[data-testid=api-key-input]", KEY)
        a.type("[data-testid=api-secret-input]", SECRET)
        a.click("[data-testid=api-save]")
        a.click("[data-testid=real-keys-confirm-button]")
        a.wait("return (document.querySelector('[data-testid=api-status] > span:nth-child(2)')?.textContent || '').trim() === 'Conectado'",
               "the private stream to connect", 60)
        a.click("[data-testid=settings-close]")
        a.gone_css("[data-testid=settings-dialog]")

        a.click(CARD.format(PAIR_A))
        self.wait_selected(PAIR_A)
        a.click("[data-testid=positions-section] [data-tab=positions]")
        a.click("[data-testid=order-section] [data-testid=tab-operate]")
        a.click("[data-testid=order-side-buy]")
        a.click("[data-testid=order-type-market]")
        for _ in range(5):
            a.type("[data-testid=order-amount]", "500")
            if a.js("return document.querySelector('[data-testid=order-amount]').value") == "500":
                break
            time.sleep(0.3)
        a.wait_enabled("[data-testid=order-submit]")
        a.click("[data-testid=order-submit]")
        a.wait(f"return !!document.querySelector('{POSITION}')", f"a {PAIR_A[:-4]} position", 60)
        orders = self.venue.orders()
        check(len(orders) == 1 and (orders[0]["symbol"], orders[0]["side"], orders[0]["status"]) == (PAIR_A, "BUY", "FILLED"),
              f"the venue's orders after the buy: {orders}")
        a.wait(f"return !!document.querySelector('{CARD.format(PAIR_A)} .fav-price') && "
               f"Math.abs(parseFloat(document.querySelector('{CARD.format(PAIR_A)} .fav-price').textContent.replace(/,/g, '')) - {START}) < {START * 0.005}",
               f"{PAIR_A}'s card near {START}", 30)

    def step_leave(self):
        a = self.app
        a.click(CARD.format(PAIR_B))
        self.wait_selected(PAIR_B)
        # The crossing watcher forgets prices when the selection changes: let
        # it see A's price again before the move.
        time.sleep(3)
        check(not a.js("return !!document.querySelector('[data-testid=crossing-banner] .crossing-item')"),
              "a crossing was reported before the move")

    def step_move(self):
        a = self.app
        qty_before = self.position_figures()
        check(qty_before is not None, "the position has no value before the move")
        self.venue.set_mid(PAIR_A, MOVED)
        t0 = time.monotonic()
        deadline = t0 + FOLLOW_S
        card = fig = None
        while True:
            card = self.card_price(PAIR_A)
            fig = self.position_figures()
            card_ok = card is not None and abs(num(card) - MOVED) <= MOVED * 0.005
            value_ok = fig is not None and abs(fig[1] - fig[0] * MOVED) <= fig[0] * MOVED * 0.005
            if card_ok and value_ok:
                break
            if time.monotonic() > deadline:
                raise Failure(f"after {FOLLOW_S} s {PAIR_A} shows card {card!r}, position {fig} (moved to {MOVED})")
            time.sleep(0.2)
        print(f"     card {card.strip()} and position value {fig[1]} ({fig[0]} {PAIR_A[:-4]}) "
              f"followed in {time.monotonic() - t0:.1f} s", flush=True)
        a.wait("const b = document.querySelector('[data-testid=crossing-banner]');"
               "return !!b && b.textContent.includes('ETH/USDT')", "the crossing banner to name ETH/USDT", FOLLOW_S)
        check(a.js(f"return document.querySelector('{CARD.format(PAIR_A)}').classList.contains('fav-pulse')"),
              f"{PAIR_A}'s card does not pulse after the crossing")
        self.wait_selected(PAIR_B)


STEPS = [
    ("1 keys saved; A selected and bought from the order form", "step_keys_and_position"),
    ("2 B selected", "step_leave"),
    ("3 A's market moved 5 %: its card, position value and alert line follow", "step_move"),
]


if __name__ == "__main__":
    sys.exit(run_held_pair_steps("left-pair", PAIR_A, START, LeftPair, STEPS))
