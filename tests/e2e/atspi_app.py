# The real app as a screen reader sees it: started under Xvfb with the accessibility bus, its
# AT-SPI tree walked and searched. Debian's python3-pyatspi.
import os
import subprocess
import time
import warnings

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import GLib  # noqa: E402
import pyatspi  # noqa: E402

# pyatspi's own calls into Atspi are deprecated there, not here.
warnings.filterwarnings('ignore', category=DeprecationWarning, module='pyatspi')


def wait_for(what, probe, timeout=30.0, step=0.1):
    """The first true value of `probe()`, polled while the accessibility events flow."""
    deadline = time.monotonic() + timeout
    while True:
        pump_events()
        try:
            value = probe()
        except Exception:  # a node that went away while it was read
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f'timed out waiting for {what}')
        time.sleep(step)


def pump_events():
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def start_app(app, *paths, cwd=None, env=None):
    """The app once its page has loaded (the test build's "--report-ready")."""
    child = subprocess.Popen([app, '--report-ready', *paths], cwd=cwd, env=env,
                             stdout=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    if line != 'ready\n':
        child.kill()
        raise AssertionError(f'the app did not start: {line!r}')
    return child


def stop_app(child):
    child.stdout.close()
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(timeout=20)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def applications(pid=None):
    """The accessible applications on the bus, those of process `pid` alone if given."""
    desktop = pyatspi.Registry.getDesktop(0)
    found = []
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is None:
            continue
        if pid is None or application.get_process_id() == pid:
            found.append(application)
    return found


def application_of(child):
    return wait_for('the app on the accessibility bus', lambda: (applications(child.pid) or [None])[0])


def frames(application):
    return [application.getChildAtIndex(i) for i in range(application.childCount)
            if application.getChildAtIndex(i).getRole() == pyatspi.ROLE_FRAME]


def walk(node):
    """Every node under `node`, itself first."""
    yield node
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield from walk(child)


def attributes(node):
    pairs = {}
    for pair in node.getAttributes() or []:
        key, _, value = pair.partition(':')
        pairs[key] = value
    return pairs


def by_id(root, element_id):
    """The node of the page's element with this id, or None."""
    for node in walk(root):
        if attributes(node).get('id') == element_id:
            return node
    return None


def text_of(node):
    try:
        text = node.queryText()
    except NotImplementedError:
        return ''
    return text.getText(0, text.characterCount)


def has_state(node, state):
    return node.getState().contains(state)


def session_env(**extra):
    env = dict(os.environ)
    env.update(extra)
    return env
