#!/usr/bin/env python3
"""The order form's own LIMIT price and the results of each mode, in the real
window (real backend, WebDriver, the fake venue):

  1 with the venue's keys saved, BTCUSDT selected and its market held still:
    the LIMIT price the form filled itself reads the venue's price
  2 the venue moves the market 4 % up: the form's price follows it within a
    few seconds
  3 a price typed over it stays as typed while the market moves back down
  4 a live MARKET buy, then paper mode and a paper MARKET buy and sell (one
    closed paper trade): the performance tab ("Rend.") counts only the
    current mode's trades and volume, paper -> live -> paper

    unshare -n sh -c 'ip link set lo up && exec scripts/with-xvfb.sh \\
        python3 tests/e2e/test_form_and_modes.py <halvorix> <fake_exchange_server> [--shots DIR]'

Exits non-zero at the first failure (with a screenshot in --shots).
"""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import App, Failure, check, make_home, run_held_pair_steps  # noqa: E402

PAIR = "BTCUSDT"
FAVORITES = [PAIR, "ETHUSDT"]
START = 65000.0  # the venue's price, held until each move
UP = round(START * 1.04, 2)
DOWN = round(UP * 0.96, 2)
TYPED = "60000"
LIVE_AMOUNT = 200.0  # USDT
PAPER_AMOUNT = 500.0  # USDT
PAPER_SOLD = "0.005"  # BTC sold back in paper mode: one closed paper trade
KEY = "fake-api-key"
SECRET = "fake-api-secret"
FOLLOW_S = 10  # "within a few seconds", with room for a loaded machine

NUMBER = re.compile(r"[-+]?\d[\d,]*(?:\.\d+)?")
CARD_PRICE = f"[data-testid=favorites-strip] [data-pair={PAIR}] .fav-price"
# The performance tiles in their order: trades, win rate, volume, fees.
TILES = "return [...document.querySelectorAll('[data-testid=performance-view] .perf-tile-value')].map((e) => e.textContent)"


def num(text):
    """The first number in a text as the page writes it (en-US grouping), or None."""
    m = NUMBER.search(text or "")
    return float(m.group(0).replace(",", "")) if m else None


def near(value, target, share=0.005):
    return value is not None and abs(value - target) <= target * share


def preset_home(home):
    """Favourites with the pair selected, as an earlier session leaves them."""
    folder = os.path.join(home, "data", "com.halvorix.app")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "settings.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump({"favorites_state": {"favorites": FAVORITES, "selectedSymbol": PAIR}}, f)


class FormAndModes:
    def __init__(self, exe, venue):
        self.venue = venue
        self.home = make_home("halvorix-e2e-form-modes-")
        preset_home(self.home)
        self.app = App(exe, self.home, venue.ca_file)
        self.app.wait("return document.body && document.body.dataset.ready === '1'", "the page to be ready", 90)

    def stop(self):
        if self.app:
            self.app.close()
            self.app = None

    def price_field(self):
        return self.app.js("return document.querySelector('[data-testid=order-price]')?.value ?? null")

    def wait_field_near(self, target):
        t0 = time.monotonic()
        while True:
            value = self.price_field()
            if near(num(value), target):
                return value, time.monotonic() - t0
            if time.monotonic() - t0 > FOLLOW_S:
                raise Failure(f"after {FOLLOW_S} s the form's price reads {value!r} (market at {target})")
            time.sleep(0.2)

    def at_market(self, side, text):
        a = self.app
        a.click("[data-testid=order-section] [data-testid=tab-operate]")
        a.click(f"[data-testid=order-side-{side}]")
        a.click("[data-testid=order-type-market]")
        for _ in range(5):
            a.type("[data-testid=order-amount]", text)
            if a.js("return document.querySelector('[data-testid=order-amount]').value") == text:
                break
            time.sleep(0.3)
        a.wait_enabled("[data-testid=order-submit]")
        a.click("[data-testid=order-submit]")

    def set_paper(self, on):
        a = self.app
        a.open_settings("paper")
        # A click a toast took (the last order's) leaves the switch as it was
        # and Save disabled: click until the change shows as pending.
        deadline = time.monotonic() + 60
        while not a.count("[data-testid=paper-pending]"):
            check(time.monotonic() < deadline, "the paper switch did not change")
            a.click("[data-testid=paper-switch]")
            try:
                a.wait_css("[data-testid=paper-pending]", 5)
            except Failure:
                pass
        a.click("[data-testid=settings-save]")
        a.gone_css("[data-testid=settings-dialog]")
        if on:
            a.wait_css("[data-testid=titlebar] [data-testid=paper-badge]", 30)
        else:
            a.gone_css("[data-testid=titlebar] [data-testid=paper-badge]", 30)

    def performance(self):
        """(trades, volume) of today's performance tiles."""
        tiles = self.app.js(TILES) or []
        check(len(tiles) == 4, f"performance tiles: {tiles}")
        return tiles[0].strip(), tiles[2].strip()

    def wait_results(self, trades_wanted, amount, mode):
        a = self.app
        a.click("[data-testid=positions-section] [data-tab=performance]")
        a.wait_css("[data-testid=performance-view]")
        deadline = time.monotonic() + 30
        while True:
            trades, volume = self.performance()
            if trades == str(trades_wanted) and near(num(volume), amount, 0.02):
                return trades, volume
            if time.monotonic() > deadline:
                raise Failure(f"{mode} mode's performance shows {trades} trades and volume {volume!r} "
                              f"(its own: {trades_wanted} trades, volume {amount})")
            time.sleep(0.3)

    # --- steps ------------------------------------------------------------------
    def step_keys_and_form(self):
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
        a.click("[data-testid=order-section] [data-testid=tab-operate]")
        a.click("[data-testid=order-side-buy]")
        a.click("[data-testid=order-type-limit]")
        self.wait_field_near(START)

    def step_follow(self):
        self.venue.set_mid(PAIR, UP)
        value, took = self.wait_field_near(UP)
        print(f"     the form's price {value} followed in {took:.1f} s", flush=True)

    def step_typed_stays(self):
        a = self.app
        a.replace_text("[data-testid=order-price]", TYPED)
        self.venue.set_mid(PAIR, DOWN)
        # The move reached the page (the pair's card shows it), and the
        # market has ticked a few times since.
        a.wait(f"return Math.abs(parseFloat((document.querySelector('{CARD_PRICE}')?.textContent || '').replace(/,/g, '')) - {DOWN}) < {DOWN * 0.005}",
               f"{PAIR}'s card near {DOWN}", FOLLOW_S)
        time.sleep(2)
        check(self.price_field() == TYPED, f"the typed price became {self.price_field()!r} after the market moved")

    def step_modes(self):
        before = len(self.venue.orders())
        self.at_market("buy", f"{LIVE_AMOUNT:.0f}")
        deadline = time.monotonic() + 60
        while len(self.venue.orders()) == before:
            check(time.monotonic() < deadline, "the live buy did not reach the venue")
            time.sleep(0.3)
        self.wait_results(0, LIVE_AMOUNT, "live")

        self.set_paper(True)
        self.at_market("buy", f"{PAPER_AMOUNT:.0f}")
        self.wait_results(0, PAPER_AMOUNT, "paper")
        self.at_market("sell", PAPER_SOLD)
        paper_volume = PAPER_AMOUNT + float(PAPER_SOLD) * DOWN  # the market stands at DOWN
        self.wait_results(1, paper_volume, "paper")
        check(len(self.venue.orders()) == before + 1, f"a paper order reached the venue: {self.venue.orders()}")

        self.set_paper(False)
        trades, volume = self.wait_results(0, LIVE_AMOUNT, "live")
        print(f"     live: {trades} trades, volume {volume}", flush=True)

        self.set_paper(True)
        trades, volume = self.wait_results(1, paper_volume, "paper")
        print(f"     paper: {trades} trades, volume {volume}", flush=True)


STEPS = [
    ("1 keys saved; the form's LIMIT price reads the market", "step_keys_and_form"),
    ("2 the market moved 4 % up: the form's price follows", "step_follow"),
    ("3 a typed price stays while the market moves back", "step_typed_stays"),
    ("4 live and paper trades: each mode's performance counts only its own", "step_modes"),
]


if __name__ == "__main__":
    sys.exit(run_held_pair_steps("form-modes", PAIR, START, FormAndModes, STEPS))
