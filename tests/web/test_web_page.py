#!/usr/bin/python3
"""The web page in a real headless Chromium, against a real quenvord and quenvor-board ptys."""

import argparse
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
# A ceiling for waits on real events, generous for a loaded machine; nothing waits it out.
CEILING = 20
TOKEN = 'page-test-control-secret-0123456789'


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


class Board:
    """A quenvor-board on a pty; the commands it reads arrive in a queue, one line each.

    The service is given a link of our own to the pty: once the board is closed its pty number
    may go to any other program on the machine, but nothing comes back at our link."""

    def __init__(self, directory, arguments=()):
        self.process = subprocess.Popen([ARGS.board, '--script', *arguments],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        pty = '/dev/' + self.process.stdout.readline().strip()
        self.port = os.path.join(directory, f'board-{self.process.pid}')
        os.symlink(pty, self.port)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip('\n'))

    def expect(self, count):
        """The next `count` lines the board prints, fewer if they do not come."""
        got = []
        deadline = time.monotonic() + CEILING
        while len(got) < count:
            try:
                got.append(self.lines.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                break
        return got

    def close(self):
        if os.path.lexists(self.port):
            os.unlink(self.port)
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=CEILING)


class Service:
    """quenvord with its own configuration and state directory, on a free loopback port."""

    def __init__(self, directory, boards, token=None, extra=()):
        self.directory = directory
        self.port = free_port()
        self.url = f'http://127.0.0.1:{self.port}'
        self.token = token
        self.config = os.path.join(directory, 'quenvord.conf')
        lines = ['[http]', f'listen = 127.0.0.1:{self.port}']
        if token:
            lines.append(f'token.page = control:{token}')
        lines += ['[state]', f'file = {os.path.join(directory, "state.json")}']
        extra_sections = list(extra)
        for name, (board, policy, labels, *extra) in boards.items():
            lines += [f'[board.{name}]', f'port = {board.port}', f'on-connect = {policy}']
            lines += [f'label.{relay} = {label}' for relay, label in labels.items()]
            lines += extra
        lines += extra_sections
        with open(self.config, 'w', encoding='utf-8') as file:
            file.write('\n'.join(lines) + '\n')
        self.process = None
        self.start()

    def start(self):
        self.log = open(os.path.join(self.directory, 'quenvord.log'), 'ab')
        self.process = subprocess.Popen([ARGS.quenvord, '--config', self.config],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + CEILING
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f'quenvord exited with {self.process.returncode}')
            try:
                self.request('GET', '/api/v1/boards')
                return
            except (ConnectionError, urllib.error.URLError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)  # polling a port that is not open yet; bounded by the ceiling

    def stop(self):
        """Stops the service; False if it had already ended by itself."""
        running = self.process.poll() is None
        if running:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=CEILING)
        self.log.close()
        return running

    def tail(self):
        with open(os.path.join(self.directory, 'quenvord.log'), encoding='utf-8',
                  errors='replace') as log:
            return ''.join(log.readlines()[-40:])

    def close(self):
        """Stops the service for good; its log goes to the test output when it had ended."""
        if not self.stop():
            print(f'quenvord ended by itself ({self.process.returncode}):\n{self.tail()}',
                  file=sys.stderr)

    def request(self, method, path, body=None):
        """(status, parsed JSON body) of one request made outside the browser."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            request.add_header('Content-Type', 'application/json')
        if self.token:
            request.add_header('Authorization', f'Bearer {self.token}')
        try:
            with urllib.request.urlopen(request, timeout=CEILING) as response:
                text = response.read()
                return response.status, json.loads(text) if text else None
        except urllib.error.HTTPError as error:
            text = error.read()
            return error.code, json.loads(text) if text else None


def start_browser():
    options = webdriver.ChromeOptions()
    options.binary_location = ARGS.chromium
    profile = tempfile.mkdtemp(prefix='quenvor-chromium-')
    for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update',
                 '--disable-sync', '--disable-dev-shm-usage', '--window-size=1280,800',
                 '--lang=en-GB', f'--user-data-dir={profile}'):
        options.add_argument(flag)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    driver = webdriver.Chrome(service=DriverService(ARGS.chromedriver), options=options)
    driver.quenvor_profile = profile
    return driver


def quit_browser(driver):
    driver.quit()
    shutil.rmtree(driver.quenvor_profile, ignore_errors=True)


class PageTestCase(unittest.TestCase):
    """Helpers that read the page as a user would see it."""

    driver = None

    def wait_for(self, condition, message, timeout=CEILING):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(
                lambda driver: condition())
        except TimeoutException:
            self.fail(message)

    def relay(self, board, number):
        return self.driver.find_element(
            By.CSS_SELECTOR, f'section[data-board="{board}"] li[data-relay="{number}"]')

    def shown(self, board, number):
        """What relay `number` shows: state, aria-pressed, visible state text, error text."""
        return self.driver.execute_script("""
            const item = document.querySelector(
                `section[data-board="${arguments[0]}"] li[data-relay="${arguments[1]}"]`);
            if (!item) return null;
            return [item.dataset.state,
                    item.querySelector('.toggle').getAttribute('aria-pressed'),
                    item.querySelector('.state-text').textContent,
                    item.querySelector('.relay-error').textContent];""", board, number)

    def wait_shown(self, board, number, state, error=''):
        pressed = {'on': 'true', 'off': 'false', 'unknown': 'mixed'}[state]
        text = {'on': 'ON', 'off': 'OFF', 'unknown': 'unknown'}[state]
        expected = [state, pressed, text, error]
        self.wait_for(lambda: self.shown(board, number) == expected,
                      f'{board} relay {number}: expected {expected}, '
                      f'shown {self.shown(board, number)}')

    def link_text(self, board):
        return self.driver.find_element(
            By.CSS_SELECTOR, f'section[data-board="{board}"] .link').text

    def connection(self):
        return self.driver.find_element(By.ID, 'connection')

    def controls(self, board):
        """Each control of the board that a user could reach: [class, disabled, label]."""
        return self.driver.execute_script("""
            const section = document.querySelector(`section[data-board="${arguments[0]}"]`);
            return [...section.querySelectorAll('button, input')]
                .filter((control) => !control.closest('[hidden]'))
                .map((control) => [control.className, control.disabled,
                                   control.getAttribute('aria-label') || control.textContent.trim()
                                   || control.closest('label')?.textContent.trim() || '']);""",
                                          board)

    def wait_controls(self, board, disabled):
        """Waits until every control of the board is disabled (or none is), each with a label."""
        def settled():
            controls = self.controls(board)
            return controls if controls and all(c[1] == disabled for c in controls) else None
        controls = self.wait_for(settled, f'{board}: controls not all disabled={disabled}: '
                                 f'{[c for c in self.controls(board) if c[1] != disabled]}')
        # 16 switches, 16 pulse and 16 cycle buttons, the pulse length, ALL OFF and maybe ALL ON.
        self.assertGreaterEqual(len(controls), 3 * 16 + 2)
        self.assertEqual([c for c in controls if not c[2]], [], 'a control lost its label')
        return controls

    def hint(self, board):
        return self.driver.find_element(
            By.CSS_SELECTOR, f'section[data-board="{board}"] .board-hint').text

    def screenshot(self, name, element=None):
        """Writes the page as shown, scrolled to `element`, when screenshots are asked for."""
        if ARGS.screenshots:
            self.driver.execute_script(
                'window.scrollTo(0, 0); document.activeElement.blur();'
                'if (arguments[0]) arguments[0].scrollIntoView({block: "center"});', element)
            self.driver.save_screenshot(os.path.join(ARGS.screenshots, name))

    def severe_console_messages(self):
        return [entry['message'] for entry in self.driver.get_log('browser')
                if entry['level'] == 'SEVERE']


class LivePage(PageTestCase):
    """One service with two boards, one browser; the cases run in order on the same page."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix='quenvor-web-')
        cls.bench = Board(cls.directory)
        cls.lab = Board(cls.directory)
        cls.service = Service(cls.directory, {
            'bench': (cls.bench, 'off', {1: 'Pump', 2: 'Fan', 3: 'Door strike', 5: 'Lamp',
                                         9: 'Heater'}, 'max-on.9 = 30m'),
            'lab': (cls.lab, 'leave', {1: 'Scope', 2: 'Supply'}, 'pulse-default = 700ms'),
        })
        # The start-up policy reaches the bench board before any case begins.
        assert cls.bench.expect(1) == ['all off'], 'the off policy did not reach the board'
        cls.driver = start_browser()
        cls.driver.get(cls.service.url + '/')

    @classmethod
    def tearDownClass(cls):
        quit_browser(cls.driver)
        cls.service.close()
        cls.bench.close()
        cls.lab.close()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def setUp(self):
        self.wait_for(lambda: self.connection().get_attribute('data-state') == 'live',
                      'the page never went live')

    def click(self, selector):
        self.driver.find_element(By.CSS_SELECTOR, selector).click()

    def test_1_actions_reach_the_board_and_show(self):
        bench = 'section[data-board="bench"]'
        pulse_ms = 1500
        cases = [
            # (what the user does, lines the board prints, relay states the page then shows)
            ('toggle 5', lambda: self.click(f'{bench} li[data-relay="5"] .toggle'),
             ['relay 5 on'], {5: 'on'}),
            ('toggle 5 again', lambda: self.click(f'{bench} li[data-relay="5"] .toggle'),
             ['relay 5 off'], {5: 'off'}),
            ('toggle 12', lambda: self.click(f'{bench} li[data-relay="12"] .toggle'),
             ['relay 12 on'], {12: 'on', 5: 'off'}),
            ('pulse 3', lambda: self.pulse(bench, 3, pulse_ms),
             ['relay 3 on', 'relay 3 off'], {3: 'off', 12: 'on'}),
            ('cycle 12', lambda: self.cycle(bench, 12),
             ['relay 12 off', 'relay 12 on'], {12: 'on', 3: 'off'}),
            ('ALL ON', lambda: self.click(f'{bench} .all-on'),
             ['all on'], {relay: 'on' for relay in range(1, 17)}),
            ('ALL OFF', lambda: self.click(f'{bench} .all-off'),
             ['all off'], {relay: 'off' for relay in range(1, 17)}),
            ('space on the focused relay 1', lambda: self.keyboard_toggle(1),
             ['relay 1 on'], {1: 'on', 2: 'off'}),
        ]
        for name, action, lines, states in cases:
            with self.subTest(name):
                action()
                self.assertEqual(self.bench.expect(len(lines)), lines)
                for relay, state in states.items():
                    self.wait_shown('bench', relay, state)
        meta = self.relay('bench', 1).find_element(By.CLASS_NAME, 'meta').text
        self.assertIn('by the web page', meta)
        # Nothing the page did touched the other board.
        self.assertTrue(self.lab.lines.empty())

    def test_1b_the_pulse_field_starts_at_the_default_and_refuses_as_the_service(self):
        lab = 'section[data-board="lab"]'
        field = self.driver.find_element(By.CSS_SELECTOR, f'{lab} .pulse-ms')
        self.assertEqual(field.get_attribute('value'), '700')
        refusal = '"ms" is a whole number of milliseconds, 1 to 86400000'
        for text in ['0', '', '86400001', '2.5']:
            with self.subTest(field=text):
                self.driver.execute_script(
                    f'document.querySelector(\'{lab} li[data-relay="4"] .relay-error\')'
                    '.textContent = "";')
                field.clear()
                field.send_keys(text)
                self.click(f'{lab} li[data-relay="4"] .pulse')
                self.wait_for(lambda: self.driver.find_element(
                    By.CSS_SELECTOR, f'{lab} li[data-relay="4"] .relay-error').text == refusal,
                    f'{text!r} was not refused with the service\'s words')
        field.clear()
        field.send_keys('700')
        self.assertTrue(self.lab.lines.empty(), 'a refused pulse reached the board')

    def pulse(self, bench, relay, ms):
        field = self.driver.find_element(By.CSS_SELECTOR, f'{bench} .pulse-ms')
        field.clear()
        field.send_keys(str(ms))
        self.click(f'{bench} li[data-relay="{relay}"] .pulse')
        # While it runs the relay shows on, with the time it ends.
        self.wait_shown('bench', relay, 'on')
        meta = self.relay('bench', relay).find_element(By.CLASS_NAME, 'meta').text
        self.assertIn('off at', meta)

    def cycle(self, bench, relay):
        button = self.driver.find_element(By.CSS_SELECTOR,
                                          f'{bench} li[data-relay="{relay}"] .cycle')
        self.assertEqual(button.get_attribute('aria-label'), f'Power cycle relay {relay}')
        # The board's cycle-default, as the service gives it.
        self.assertIn('after 2 s', button.get_attribute('title'))
        button.click()
        # While it runs the relay shows off, with the time it comes back on.
        self.wait_for(lambda: 'power cycle, on at' in self.relay('bench', relay).find_element(
            By.CLASS_NAME, 'meta').text, 'the running power cycle was not shown')
        self.assertEqual(self.shown('bench', relay)[0], 'off')

    def history_shown(self, board, relay):
        """Each change the relay lists, newest first, without its time: "ON, page"."""
        return self.driver.execute_script("""
            const item = document.querySelector(
                `section[data-board="${arguments[0]}"] li[data-relay="${arguments[1]}"]`);
            return [...item.querySelectorAll('.history li')].map(
                (change) => change.lastChild.textContent.trim());""", board, relay)

    def test_1c_each_relay_shows_its_last_changes(self):
        # Relay 5 was switched on and off from the page, then on and off with all the others.
        expected = ['OFF, page', 'ON, page', 'OFF, page']
        shown = lambda: self.history_shown('bench', 5)
        self.wait_for(lambda: shown() == expected,
                      f'relay 5 shows {self.history_shown("bench", 5)}')
        history = self.relay('bench', 5).find_element(By.CLASS_NAME, 'history')
        self.assertEqual(history.get_attribute('aria-label'), 'Last changes of relay 5')
        # The newest is what the service's own history says, to the millisecond.
        status, body = self.service.request('GET', '/api/v1/boards/bench/history?relay=5&limit=1')
        self.assertEqual(status, 200)
        self.assertEqual(history.find_element(By.TAG_NAME, 'time').get_attribute('datetime'),
                         body['history'][0]['time'])
        # A change from elsewhere goes on top as it happens, with the client's address.
        status, _ = self.service.request('PUT', '/api/v1/boards/bench/relays/5', {'on': True})
        self.assertEqual(status, 200)
        self.assertEqual(self.bench.expect(1), ['relay 5 on'])
        expected = ['ON, HTTP 127.0.0.1', 'OFF, page', 'ON, page']
        self.wait_for(lambda: shown() == expected,
                      f'relay 5 shows {self.history_shown("bench", 5)}', timeout=1.0)
        # A power cycle's end is the service's own; ALL ON found relay 12 on and changed nothing.
        self.assertEqual(self.history_shown('bench', 12),
                         ['OFF, page', 'ON, power cycle end', 'OFF, page'])
        # A page opened afresh reads the same from the history route.
        self.driver.refresh()
        self.wait_for(lambda: self.connection().get_attribute('data-state') == 'live',
                      'the page never went live again')
        self.wait_for(lambda: shown() == expected,
                      f'after a reload relay 5 shows {self.history_shown("bench", 5)}')
        status, _ = self.service.request('PUT', '/api/v1/boards/bench/relays/5', {'on': False})
        self.assertEqual(self.bench.expect(1), ['relay 5 off'])

    def since_shown(self, board, relay):
        """The time and words of "since … by", and of the newest history line."""
        return self.driver.execute_script("""
            const item = document.querySelector(
                `section[data-board="${arguments[0]}"] li[data-relay="${arguments[1]}"]`);
            const newest = item.querySelector('.history li');
            return [item.querySelector('.meta time')?.getAttribute('datetime'),
                    item.querySelector('.meta').textContent,
                    newest?.querySelector('time').getAttribute('datetime'),
                    newest?.lastChild.textContent.trim()];""", board, relay)

    def test_1d_since_is_the_newest_change_in_the_history(self):
        # Relay 12 went off with ALL OFF from the page; commands that find it off change
        # nothing, so neither the history nor "since" may move.
        self.wait_for(lambda: self.since_shown('bench', 12)[3] == 'OFF, page',
                      f'relay 12 shows {self.since_shown("bench", 12)}')
        before = self.since_shown('bench', 12)
        self.assertEqual(before[0], before[2])
        self.assertIn('by the web page', before[1])
        for request in (('PUT', '/api/v1/boards/bench/relays/12', {'on': False}),
                        ('POST', '/api/v1/boards/bench/all', {'on': False}),
                        ('PUT', '/api/v1/boards/bench/relays', {'off': [12], 'on': [13]})):
            status, _ = self.service.request(*request)
            self.assertEqual(status, 200, request)
        self.assertEqual(self.bench.expect(3), ['relay 12 off', 'all off', 'relay 13 on'])
        # Events come in order: once 13 shows on, whatever came of 12 has been shown.
        self.wait_shown('bench', 13, 'on')
        self.assertEqual(self.since_shown('bench', 12), before)
        # The API gives the same record as the history's newest entry.
        _, relay = self.service.request('GET', '/api/v1/boards/bench/relays/12')
        _, history = self.service.request('GET', '/api/v1/boards/bench/history?relay=12&limit=1')
        self.assertEqual(relay['change'], history['history'][0])
        self.assertEqual(relay['since'], relay['change']['time'])
        self.assertEqual(before[0], relay['since'])
        # A change from elsewhere is both at once, with the same words.
        self.service.request('PUT', '/api/v1/boards/bench/relays/12', {'on': True})
        self.assertEqual(self.bench.expect(1), ['relay 12 on'])
        self.wait_for(lambda: self.since_shown('bench', 12)[3] == 'ON, HTTP 127.0.0.1',
                      f'relay 12 shows {self.since_shown("bench", 12)}')
        after = self.since_shown('bench', 12)
        self.assertEqual(after[0], after[2])
        self.assertIn('by an HTTP client at 127.0.0.1', after[1])
        self.screenshot('page-since-history.png', self.relay('bench', 12))
        for relay in (12, 13):
            self.service.request('PUT', f'/api/v1/boards/bench/relays/{relay}', {'on': False})
        self.assertEqual(self.bench.expect(2), ['relay 12 off', 'relay 13 off'])
        self.wait_shown('bench', 13, 'off')

    def test_1e_the_service_s_own_changes_say_what_made_them(self):
        # A lease that ends, and a pulse's end: named once, by what ended them.
        status, _ = self.service.request('PUT', '/api/v1/boards/bench/relays/14',
                                         {'on': True, 'lease_ms': 300})
        self.assertEqual(status, 200)
        status, _ = self.service.request('POST', '/api/v1/boards/bench/relays/15/pulse',
                                         {'ms': 300})
        self.assertEqual(status, 200)
        self.assertEqual(sorted(self.bench.expect(4)),
                         ['relay 14 off', 'relay 14 on', 'relay 15 off', 'relay 15 on'])
        for relay, line, by in ((14, 'OFF, lease end', 'by a lease that ended'),
                                (15, 'OFF, pulse end', 'by the end of a pulse')):
            with self.subTest(relay=relay):
                self.wait_for(lambda: self.since_shown('bench', relay)[3] == line,
                              f'relay {relay} shows {self.since_shown("bench", relay)}')
                self.assertIn(by, self.since_shown('bench', relay)[1])

    def keyboard_toggle(self, relay):
        # From the board's last control before the relays, Tab walks into them.
        target = self.relay('bench', relay).find_element(By.CLASS_NAME, 'toggle')
        self.driver.execute_script(
            'document.querySelector(\'section[data-board="bench"] .pulse-ms\').focus()')
        for _ in range(2 * relay + 1):
            if self.driver.switch_to.active_element == target:
                break
            self.driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.driver.switch_to.active_element, target, 'Tab never reached it')
        outline = self.driver.execute_script(
            'const style = getComputedStyle(document.activeElement);'
            'return [style.outlineStyle, parseFloat(style.outlineWidth)];')
        self.assertNotEqual(outline[0], 'none', 'the focused relay shows no focus ring')
        self.assertGreaterEqual(outline[1], 2)
        target.send_keys(Keys.SPACE)

    def test_2_a_change_elsewhere_shows_within_a_second(self):
        self.wait_shown('bench', 9, 'off')
        if ARGS.quenvorctl_has_url:
            command = [ARGS.quenvorctl, '--url', self.service.url, '--board', 'bench', 'on', '9']
        else:
            command = ['curl', '-fsS', '-X', 'PUT', '-H', 'Content-Type: application/json',
                       '-H', 'X-Quenvor-Source: cli', '--data', '{"on":true}',
                       f'{self.service.url}/api/v1/boards/bench/relays/9']
        result = subprocess.run(command, capture_output=True, text=True, timeout=CEILING)
        self.assertEqual(result.returncode, 0, result.stderr)
        started = time.monotonic()
        self.wait_for(lambda: self.shown('bench', 9)[0] == 'on',
                      'the change made elsewhere did not show within a second', timeout=1.0)
        print(f'{command[0]}: change shown {1000 * (time.monotonic() - started):.0f} ms '
              'after it was acknowledged')
        self.assertEqual(self.bench.expect(1), ['relay 9 on'])
        meta = self.relay('bench', 9).find_element(By.CLASS_NAME, 'meta').text
        self.assertIn('by quenvorctl', meta)
        self.assertIn('time limit', meta)  # its fail-safe

    def test_3_a_restarted_service_is_reconnected(self):
        for board in ('bench', 'lab'):
            self.wait_controls(board, disabled=False)
        self.service.stop()
        try:
            self.wait_for(lambda: 'reconnecting' in self.connection().text,
                          'the page did not say it lost the service')
            self.assertEqual(self.connection().get_attribute('data-state'), 'down')
            # Every board greyed, every control really disabled, and why said on each.
            for board in ('bench', 'lab'):
                self.wait_controls(board, disabled=True)
                section = self.driver.find_element(By.CSS_SELECTOR,
                                                   f'section[data-board="{board}"]')
                self.assertEqual(section.get_attribute('data-connection'), 'down')
                self.assertEqual(self.driver.execute_script(
                    'return getComputedStyle(arguments[0]).filter', section), 'grayscale(1)')
                self.assertIn('until the service can be reached again', self.hint(board))
                # What the link was is only the last word of a service that is away.
                self.assertEqual(self.link_text(board), 'Last reported: Link open')
            # A click on a disabled switch sends nothing.
            self.relay('bench', 9).find_element(By.CLASS_NAME, 'toggle').click()
            self.screenshot('page-lost-connection.png')
            # Greyed, it is still readable.
            self.assert_accessible()
        finally:
            # The later cases need the service, whatever became of this one.
            self.service.start()
        self.assertEqual(self.bench.expect(1), ['all off'])
        self.wait_for(lambda: self.connection().get_attribute('data-state') == 'live',
                      'the page did not reconnect to the restarted service')
        for board in ('bench', 'lab'):
            self.wait_controls(board, disabled=False)
            self.assertEqual(self.hint(board), '')
            self.assertEqual(self.link_text(board), 'Link open')
        self.assertTrue(self.bench.lines.empty(), 'a click while disconnected reached the board')
        self.wait_shown('bench', 9, 'off')
        status, _ = self.service.request('PUT', '/api/v1/boards/bench/relays/4', {'on': True})
        self.assertEqual(status, 200)
        self.assertEqual(self.bench.expect(1), ['relay 4 on'])
        self.wait_shown('bench', 4, 'on')

    def assert_accessible(self):
        """No serious or critical finding of axe-core, in the light and the dark scheme."""
        with open(ARGS.axe, encoding='utf-8') as file:
            axe = file.read()
        for scheme in ('light', 'dark'):
            with self.subTest(scheme):
                self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {
                    'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})
                self.driver.execute_script(axe)
                result = self.driver.execute_async_script(
                    'const done = arguments[arguments.length - 1];'
                    'axe.run(document).then((r) => done(r.violations), (e) => done(String(e)));')
                self.assertIsInstance(result, list, result)
                serious = [f"{v['id']} ({v['impact']}): {v['help']}: "
                           f"{[node['target'] for node in v['nodes']]}"
                           for v in result if v['impact'] in ('serious', 'critical')]
                self.assertEqual(serious, [])
        self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})

    def test_4_the_page_passes_an_accessibility_scan(self):
        self.wait_shown('lab', 1, 'unknown')
        self.assert_accessible()

    def test_5_screenshots(self):
        if not ARGS.screenshots:
            self.skipTest('screenshots are written only when asked for')
        # A mix of states for the pictures: some on, a pulse running, the other board unknown.
        status, _ = self.service.request('PUT', '/api/v1/boards/bench/relays',
                                         {'on': [2, 5, 9], 'off': [1, 4]})
        self.assertEqual(status, 200)
        self.service.request('POST', '/api/v1/boards/bench/relays/3/pulse', {'ms': 600000})
        self.wait_shown('bench', 3, 'on')
        self.wait_shown('bench', 9, 'on')
        self.wait_shown('lab', 2, 'unknown')
        shots = [('web-desktop.png', 1280, 800, False, 'light'),
                 ('web-phone.png', 360, 640, True, 'dark')]
        for name, width, height, mobile, scheme in shots:
            self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
                'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': mobile})
            self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {
                'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})
            self.driver.execute_script(
                'window.scrollTo(0, 0); document.activeElement.blur();'
                'for (const f of document.querySelectorAll(".pulse-ms")) f.value = 500;')
            self.driver.save_screenshot(os.path.join(ARGS.screenshots, name))
        self.driver.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})
        self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})

    def test_6_a_closed_board_shows_lost_and_its_controls_are_disabled(self):
        self.assertEqual(self.link_text('bench'), 'Link open')
        self.wait_controls('bench', disabled=False)
        self.bench.close()
        self.wait_for(lambda: self.link_text('bench').startswith('Link lost: '),
                      f'the page shows "{self.link_text("bench")}" for a closed board')
        self.wait_shown('bench', 7, 'off')
        # The service refuses any command now, so the page offers none, and says why.
        status, body = self.service.request('PUT', '/api/v1/boards/bench/relays/7', {'on': True})
        self.assertEqual(status, 503)
        status, _ = self.service.request('POST', '/api/v1/boards/bench/all', {'on': False})
        self.assertEqual(status, 503)
        self.wait_controls('bench', disabled=True)
        self.assertIn('until the link to the board is open again', self.hint('bench'))
        self.relay('bench', 7).find_element(By.CLASS_NAME, 'toggle').click()
        self.assertEqual(self.shown('bench', 7), ['off', 'false', 'OFF', ''])
        # The other board is untouched.
        self.wait_controls('lab', disabled=False)
        # Absent when the service starts, the board's link has failed, with the reason.
        self.service.stop()
        self.service.start()
        self.wait_for(lambda: self.connection().get_attribute('data-state') == 'live',
                      'the page did not reconnect to the restarted service')
        self.wait_for(lambda: self.link_text('bench').startswith('Link failed: '),
                      f'the page shows "{self.link_text("bench")}" for an absent board')
        self.assertGreater(len(self.link_text('bench')), len('Link failed: '))
        self.wait_controls('bench', disabled=True)
        self.wait_controls('lab', disabled=False)
        self.screenshot('page-failed-board.png')

    def test_7_nothing_was_blocked_or_failed_in_the_page(self):
        # Content-Security-Policy violations and script errors land here.
        messages = [m for m in self.severe_console_messages()
                    if '503' not in m and 'net::ERR_CONNECTION_REFUSED' not in m
                    and '/api/v1/events' not in m]
        self.assertEqual(messages, [])


class Broker:
    """A Mosquitto broker of our own on a free loopback port, without persistence."""

    def __init__(self, directory):
        self.port = free_port()
        config = os.path.join(directory, 'mosquitto.conf')
        with open(config, 'w', encoding='utf-8') as file:
            # "user root": run as root (a container's test run) it would switch to another user.
            file.write(f'listener {self.port} 127.0.0.1\nallow_anonymous true\n'
                       'persistence false\nuser root\n')
        self.process = subprocess.Popen([ARGS.mosquitto, '-c', config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + CEILING
        while True:
            try:
                socket.create_connection(('127.0.0.1', self.port), timeout=CEILING).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise
                time.sleep(0.05)  # polling a port that is not open yet; bounded by the ceiling

    def publish(self, topic, payload, retain=False):
        command = [ARGS.mosquitto_pub, '-p', str(self.port), '-q', '1', '-t', topic, '-m', payload]
        subprocess.run(command + (['-r'] if retain else []), check=True, timeout=CEILING)

    def retained(self, topic_filter):
        """{topic: payload} of the retained messages matching the filter, as a new client gets
        them: a marker published after the subscription arrives after all of them."""
        marker = 'quenvor-test/marker'
        deadline = time.monotonic() + CEILING
        with subprocess.Popen(
                [ARGS.mosquitto_sub, '-p', str(self.port), '-q', '1', '-v', '-t', topic_filter,
                 '-t', marker, '--retained-only'],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) as reader:
            try:
                while reader.poll() is None:
                    if time.monotonic() > deadline:
                        raise AssertionError('the marker never came back')
                    self.publish(marker, 'end')
                    try:
                        reader.wait(timeout=0.2)
                    except subprocess.TimeoutExpired:
                        pass  # it subscribed after this marker; the next one ends it
                output = reader.stdout.read()
            finally:
                if reader.poll() is None:
                    reader.kill()
        found = {}
        for line in output.splitlines():
            topic, _, payload = line.partition(' ')
            found[topic] = payload
        return found

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=CEILING)


class InterlockedBoard(PageTestCase):
    """A board with an interlock, served on the page and to Home Assistant through a broker."""

    ALL_ON = 'homeassistant/button/quenvor_door_all_on/config'
    ALL_OFF = 'homeassistant/button/quenvor_door_all_off/config'

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix='quenvor-web-')
        cls.broker = Broker(cls.directory)
        # What an earlier start, before the interlock was configured, left on the broker.
        cls.broker.publish(cls.ALL_ON, '{"name":"ALL ON","unique_id":"quenvor_door_all_on",'
                           '"command_topic":"quenvor/door/all/set","payload_press":"ON"}',
                           retain=True)
        cls.board = Board(cls.directory)
        cls.service = Service(cls.directory, {
            'door': (cls.board, 'off', {3: 'Open', 4: 'Close'}, 'interlock.blind = 3,4',
                     'interlock-gap.blind = 300ms'),
        }, extra=['[mqtt]', f'broker = mqtt://127.0.0.1:{cls.broker.port}',
                  'discovery = homeassistant'])
        assert cls.board.expect(1) == ['all off']
        cls.driver = start_browser()
        cls.driver.get(cls.service.url + '/')

    @classmethod
    def tearDownClass(cls):
        quit_browser(cls.driver)
        cls.service.close()
        cls.board.close()
        cls.broker.close()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def test_no_all_on_where_an_interlock_forbids_it(self):
        self.wait_for(lambda: self.connection().get_attribute('data-state') == 'live',
                      'the page never went live')
        door = 'section[data-board="door"]'
        self.wait_controls('door', disabled=False)
        all_on = self.driver.find_element(By.CSS_SELECTOR, f'{door} .all-on')
        all_off = self.driver.find_element(By.CSS_SELECTOR, f'{door} .all-off')
        self.assertFalse(all_on.is_displayed())
        self.assertEqual(all_on.get_attribute('hidden'), 'true')
        self.assertTrue(all_off.is_displayed())
        # Which relays exclude each other, on the board and on each of them.
        interlocks = self.driver.find_element(By.CSS_SELECTOR, f'{door} .interlocks').text
        self.assertIn('Never on together: relays 3 and 4 (blind, 300 ms apart)', interlocks)
        self.assertIn('ALL ON is not offered', interlocks)
        for relay, text in ((3, 'Never on with 4'), (4, 'Never on with 3'), (5, '')):
            self.assertEqual(self.relay('door', relay).find_element(
                By.CLASS_NAME, 'relay-interlock').text, text)
        # What the service itself says of ALL ON there.
        status, board = self.service.request('GET', '/api/v1/boards/door')
        self.assertEqual((board['allOnAllowed'], board['interlocks']),
                         (False, [{'name': 'blind', 'relays': [3, 4], 'gapMs': 300}]))
        status, _ = self.service.request('POST', '/api/v1/boards/door/all', {'on': True})
        self.assertEqual(status, 409)
        self.screenshot('page-interlocked.png')
        # Home Assistant gets no ALL ON button, and the one published before is gone; ALL OFF is
        # published after it, so once it is there the ALL ON has been cleared.
        buttons = {}
        deadline = time.monotonic() + CEILING
        while self.ALL_OFF not in buttons and time.monotonic() < deadline:
            buttons = self.broker.retained('homeassistant/button/+/config')
        self.assertIn(self.ALL_OFF, buttons)
        self.assertNotIn(self.ALL_ON, buttons)
        self.assertIn('homeassistant/button/quenvor_door_3_pulse/config', buttons)


class BoardsThatAnswer(PageTestCase):
    """A board that is read back beside one that cannot answer: each relay says which it is."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix='quenvor-web-')
        cls.numato = Board(cls.directory, ('--type', 'numato', '--relays', '8'))
        cls.plain = Board(cls.directory)
        cls.service = Service(cls.directory, {
            'numato': (cls.numato, 'off', {}, 'type = numato', 'relays = 8'),
            'plain': (cls.plain, 'off', {}),
        })
        cls.driver = start_browser()
        cls.driver.get(cls.service.url + '/')

    @classmethod
    def tearDownClass(cls):
        quit_browser(cls.driver)
        cls.service.close()
        cls.numato.close()
        cls.plain.close()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def certainty(self, board, relay):
        return self.relay(board, relay).find_element(By.CLASS_NAME, 'certainty').text

    def test_each_relay_says_whether_the_board_confirmed_it(self):
        self.wait_for(lambda: self.certainty('numato', 1) == '✓ confirmed by the board',
                      'numato relay 1 never showed confirmed')
        self.wait_for(lambda: self.certainty('plain', 1) == 'assumed, as sent',
                      'plain relay 1 never showed assumed')
        status, _ = self.service.request('PUT', '/api/v1/boards/numato/relays/3', {'on': True})
        self.assertEqual(status, 200)
        self.wait_shown('numato', 3, 'on')
        self.wait_for(lambda: self.certainty('numato', 3) == '✓ confirmed by the board',
                      f'numato relay 3 shows "{self.certainty("numato", 3)}"')
        self.screenshot('page-confirmed.png', self.relay('numato', 3))


class ServedFiles(unittest.TestCase):
    """The headers that keep the page to its own files, straight from the service."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix='quenvor-web-')
        cls.board = Board(cls.directory)
        cls.service = Service(cls.directory, {'bench': (cls.board, 'leave', {})})

    @classmethod
    def tearDownClass(cls):
        cls.service.close()
        cls.board.close()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def test_headers(self):
        types = {'/': 'text/html', '/app.js': 'text/javascript', '/api.js': 'text/javascript',
                 '/style.css': 'text/css', '/icon.svg': 'image/svg+xml'}
        for path, content_type in types.items():
            with self.subTest(path):
                with urllib.request.urlopen(self.service.url + path, timeout=CEILING) as response:
                    headers = response.headers
                    self.assertEqual(response.status, 200)
                    self.assertTrue(response.read())
                self.assertEqual(headers.get_content_type(), content_type)
                policy = headers['Content-Security-Policy']
                self.assertIn("default-src 'none'", policy)
                self.assertIn("script-src 'self'", policy)
                self.assertNotIn('unsafe', policy)
                self.assertEqual(headers.get_all('X-Content-Type-Options'), ['nosniff'])
                # After an upgrade the browser never mixes an old page with new modules.
                self.assertEqual(headers.get_all('Cache-Control'), ['no-store'])
                self.assertEqual(headers['X-Frame-Options'], 'DENY')
                self.assertIsNone(headers['Set-Cookie'])
                self.assertIsNone(headers['Access-Control-Allow-Origin'])

    def test_other_paths_are_not_the_page(self):
        for path in ('/index.html', '/app.js/', '/../app.js', '/web/app.js', '/APP.JS'):
            with self.subTest(path):
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    urllib.request.urlopen(self.service.url + path, timeout=CEILING)
                self.assertEqual(caught.exception.code, 404)

    def test_changing_methods_do_not_serve_the_page(self):
        for method in ('POST', 'PUT', 'DELETE'):
            with self.subTest(method):
                request = urllib.request.Request(self.service.url + '/', data=b'{}',
                                                 method=method)
                request.add_header('Content-Type', 'application/json')
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    urllib.request.urlopen(request, timeout=CEILING)
                self.assertIn(caught.exception.code, (404, 405))


class TokenPage(PageTestCase):
    """A service that asks for a token: asked once, kept for the tab, used on both channels."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix='quenvor-web-')
        cls.board = Board(cls.directory)
        cls.service = Service(cls.directory, {'bench': (cls.board, 'off', {})}, token=TOKEN)
        assert cls.board.expect(1) == ['all off']
        cls.driver = start_browser()

    @classmethod
    def tearDownClass(cls):
        quit_browser(cls.driver)
        cls.service.close()
        cls.board.close()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def submit_token(self, token):
        field = self.driver.find_element(By.ID, 'token')
        self.wait_for(field.is_displayed, 'the page never asked for a token')
        field.send_keys(token + Keys.ENTER)

    def test_token_asked_once_and_sent(self):
        self.driver.get(self.service.url + '/')
        self.submit_token('not-the-token')
        self.wait_for(
            lambda: self.driver.find_element(By.ID, 'token-error').text
            == 'The service refused the token.', 'a wrong token was not refused')
        self.submit_token(TOKEN)
        self.wait_for(lambda: self.connection().get_attribute('data-state') == 'live',
                      'the events socket did not accept the token')
        self.assertFalse(self.driver.find_element(By.ID, 'token-form').is_displayed())
        self.relay('bench', 6).find_element(By.CLASS_NAME, 'toggle').click()
        self.assertEqual(self.board.expect(1), ['relay 6 on'])
        self.wait_shown('bench', 6, 'on')
        # A change from elsewhere arrives over the socket the token opened.
        self.service.request('PUT', '/api/v1/boards/bench/relays/8', {'on': True})
        self.assertEqual(self.board.expect(1), ['relay 8 on'])
        self.wait_shown('bench', 8, 'on')
        # Kept for the tab, never in a cookie or the address.
        self.assertEqual(self.driver.execute_script(
            'return sessionStorage.getItem("quenvor.token")'), TOKEN)
        self.assertEqual(self.driver.get_cookies(), [])
        self.assertNotIn(TOKEN, self.driver.current_url)
        self.driver.refresh()
        self.wait_for(lambda: self.connection().get_attribute('data-state') == 'live',
                      'a reload asked again or did not connect')
        self.assertFalse(self.driver.find_element(By.ID, 'token-form').is_displayed())


class BoardsOfTheirOwnCounts(PageTestCase):
    """Boards of other types beside today's: each shows its own relays, no more, no fewer."""

    COUNTS = {'bench': 16, 'strip': 8, 'rack': 32}

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix='quenvor-web-')
        cls.boards = {
            'bench': Board(cls.directory),
            'strip': Board(cls.directory, ['--type', 'lcus', '--relays', '8']),
            'rack': Board(cls.directory, ['--type', 'numato', '--relays', '32']),
        }
        cls.service = Service(cls.directory, {
            'bench': (cls.boards['bench'], 'off', {}),
            'strip': (cls.boards['strip'], 'off', {8: 'Last'}, 'type = lcus', 'relays = 8'),
            'rack': (cls.boards['rack'], 'off', {32: 'Top'}, 'type = numato', 'relays = 32'),
        })
        cls.driver = start_browser()
        cls.driver.get(cls.service.url + '/')

    @classmethod
    def tearDownClass(cls):
        quit_browser(cls.driver)
        cls.service.close()
        for board in cls.boards.values():
            board.close()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def test_each_board_shows_its_own_relays(self):
        self.wait_for(lambda: self.connection().get_attribute('data-state') == 'live',
                      'the page never went live')
        for name, count in self.COUNTS.items():
            self.wait_shown(name, count, 'off')
            numbers = self.driver.execute_script("""
                return [...document.querySelectorAll(
                    `section[data-board="${arguments[0]}"] li[data-relay]`)]
                    .map((item) => Number(item.dataset.relay));""", name)
            self.assertEqual(numbers, list(range(1, count + 1)), name)

    def test_the_last_relay_of_a_wide_board_switches(self):
        self.wait_for(lambda: self.connection().get_attribute('data-state') == 'live',
                      'the page never went live')
        self.wait_shown('rack', 32, 'off')
        self.assertEqual(self.relay('rack', 32).find_element(By.CSS_SELECTOR, '.label').text,
                         'Top')
        self.relay('rack', 32).find_element(By.CSS_SELECTOR, '.toggle').click()
        self.wait_shown('rack', 32, 'on')
        # What the board printed before (the connect's own commands) comes first.
        board = self.boards['rack']
        deadline = time.monotonic() + CEILING
        seen = []
        while 'relay 32 on' not in seen:
            try:
                seen.append(board.lines.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                self.fail(f'relay 32 never reached the board: {seen}')


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--quenvord', required=True)
    parser.add_argument('--board', required=True)
    parser.add_argument('--quenvorctl', required=True)
    parser.add_argument('--axe', required=True, help='axe.min.js from the npm package axe-core')
    parser.add_argument('--chromium', default='/usr/bin/chromium')
    parser.add_argument('--chromedriver', default='/usr/bin/chromedriver')
    parser.add_argument('--mosquitto', default='/usr/sbin/mosquitto')
    parser.add_argument('--mosquitto-pub', default='/usr/bin/mosquitto_pub')
    parser.add_argument('--mosquitto-sub', default='/usr/bin/mosquitto_sub')
    parser.add_argument('--screenshots', help='write the README screenshots into this folder')
    ARGS, rest = parser.parse_known_args()
    usage = subprocess.run([ARGS.quenvorctl, '--help'], capture_output=True, text=True).stdout
    ARGS.quenvorctl_has_url = '--url' in usage
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
