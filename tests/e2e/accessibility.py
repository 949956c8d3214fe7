# The real app as a screen reader finds it, through the accessibility bus under Xvfb: every
# control of each view named in French with its role, the progress bar's value, the live regions
# that say the estimate, an error and the end of an export, and one whole flow with keys alone:
# open a video through the file dialog, trim it, set an option, export through the save dialog.
#
# ZELVO_APP: the test build of zelvo-gif. Run under `xvfb-run -a dbus-run-session --`: the
# accessibility registry, started by the bus, makes the key presses, so the bus needs the display.
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_app import (application_of, attributes, by_id, has_state,  # noqa: E402
                       start_app, stop_app, text_of, wait_for, walk)

import gi  # noqa: E402

gi.require_version('Gdk', '3.0')
from gi.repository import Gdk  # noqa: E402
import pyatspi  # noqa: E402

APP = os.environ.get('ZELVO_APP', '')

# Each control by its element's id: its role and its French name, view by view.
DROP_VIEW = {
    'drop-zone': ('push button', 'Glisse une vidéo ici ou clique pour en choisir une — MP4, MOV, MKV, WebM, AVI…'),
}
EDITOR = {
    'back-button': ('push button', 'Autre vidéo'),
    'playhead-range': ('slider', 'Tête de lecture'),
    'start-range': ('slider', 'Début'),
    'end-range': ('slider', 'Fin'),
    'start-input': ('entry', 'Début, en secondes'),
    'set-start': ('push button', 'Placer le début sur la tête de lecture'),
    'play-button': ('push button', 'Lire'),
    'render-toggle': ('toggle button', 'Voir le rendu'),
    'set-end': ('push button', 'Placer la fin sur la tête de lecture'),
    'end-input': ('entry', 'Fin, en secondes'),
    'tab-gif': ('page tab', 'GIF'),
    'tab-apng': ('page tab', 'APNG'),
    'width-select': ('combo box', 'Largeur'),
    'fps-range': ('slider', 'Images par seconde'),
    'loop-checkbox': ('check box', 'Lecture en boucle'),
    'colors-range': ('slider', 'Couleurs'),
    'dither-select': ('combo box', 'Tramage'),
    'gif-engine-select': ('combo box', 'Encodeur'),
    'size-limit-select': ('combo box', 'Poids maximal'),
    'export-button': ('push button', 'Créer le GIF'),
}
RESULT = {
    'gif-preview': ('image', 'Animation générée'),
    'reveal-button': ('push button', 'Afficher dans le dossier'),
    'copy-button': ('push button', 'Copier'),
    'edit-again-button': ('push button', 'Modifier les réglages'),
    'new-button': ('push button', 'Nouvelle vidéo'),
}
# Controls shown only for some settings or videos, checked when they are.
SOMETIMES = {
    'gif-quality-range': ('slider', 'Qualité'),
    'fit-button': ('push button', 'Ajuster'),
    'custom-width-input': ('spin button', 'Largeur personnalisée'),
    'custom-limit-input': ('entry', 'Poids maximal en Mo'),
    'frame-preview-image': ('image', 'Aperçu du rendu'),
}
# Roles a user acts on; every node with one must be in the tables above.
CONTROL_ROLES = {'push button', 'toggle button', 'check box', 'radio button', 'slider', 'spin button',
                 'combo box', 'entry', 'page tab', 'link', 'image'}


def make_clip(path):
    # Long enough at a size that the export's progress is seen on its way.
    subprocess.run(['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30000/1001',
                    '-t', '8', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-y', path], check=True)


def keysym(name):
    return Gdk.keyval_from_name(name)


def press(name, *modifiers):
    """One key, as the keyboard sends it, with Ctrl or Maj held."""
    masks = {'Control': 1 << 2, 'Shift': 1 << 0}
    mask = sum(masks[m] for m in modifiers)
    if mask:
        pyatspi.Registry.generateKeyboardEvent(mask, None, pyatspi.KEY_LOCKMODIFIERS)
    pyatspi.Registry.generateKeyboardEvent(keysym(name), None, pyatspi.KEY_SYM)
    if mask:
        pyatspi.Registry.generateKeyboardEvent(mask, None, pyatspi.KEY_UNLOCKMODIFIERS)
    time.sleep(0.08)


def type_text(text):
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)
    time.sleep(0.2)


def focused(root):
    """The innermost focused node: the page's, its document and scroll pane are focused too."""
    inner = None
    for node in walk(root):
        if has_state(node, pyatspi.STATE_FOCUSED):
            inner = node
    return inner


def focused_id(root):
    node = focused(root)
    return attributes(node).get('id') if node is not None else None


def live_text(root, politeness, fragment):
    """Whether `fragment` shows in a live region of that politeness: a node that is, or lies in,
    a region a screen reader reads out when it changes."""
    for node in walk(root):
        found = attributes(node)
        if politeness in (found.get('live'), found.get('container-live')) and fragment in text_of(node):
            return True
    return False


class Accessibility(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert APP and os.path.exists(APP), 'ZELVO_APP must name the test build of zelvo-gif'
        cls.fixture = tempfile.mkdtemp(prefix='zelvo-a11y-')
        cls.clip = os.path.join(cls.fixture, 'clip.mp4')
        make_clip(cls.clip)
        cls.output = os.path.join(cls.fixture, 'clavier.gif')
        cls.app = start_app(APP)
        cls.tree = application_of(cls.app)

    @classmethod
    def tearDownClass(cls):
        stop_app(cls.app)
        shutil.rmtree(cls.fixture, ignore_errors=True)

    def node(self, element_id):
        return wait_for(f'#{element_id} in the tree', lambda: by_id(self.tree, element_id))

    def assert_controls(self, expected):
        """The shown view's controls by role and name; no control the table leaves out. Hidden
        views are not in the tree."""
        found = {}
        for node in walk(self.tree):
            role = node.getRoleName()
            if role in CONTROL_ROLES:
                element_id = attributes(node).get('id')
                known = expected.get(element_id) or SOMETIMES.get(element_id)
                self.assertIsNotNone(known, f'{role} "{node.name}" (#{element_id}) is in no table')
                self.assertEqual((role, node.name), known, element_id)
                found[element_id] = (role, node.name)
        for element_id, (role, name) in expected.items():
            self.assertEqual(found.get(element_id), (role, name), element_id)

    def tab_to(self, element_id, backwards=False):
        for _ in range(40):
            if focused_id(self.tree) == element_id:
                return
            press('Tab', *(['Shift'] if backwards else []))
        self.fail(f'Tab never reached #{element_id}; focus on #{focused_id(self.tree)}')

    def dialog(self, name):
        def find():
            for node in walk(self.tree):
                if node.getRoleName() in ('dialog', 'file chooser') and node.name == name:
                    return node
            return None
        return wait_for(f'the "{name}" dialog', find, timeout=15)

    def test_keyboard_flow_with_names_roles_values_and_live_regions(self):
        # The drop view: its one control, the first that Tab reaches.
        self.assert_controls(DROP_VIEW)
        self.tab_to('drop-zone')

        # Ctrl+O and the file dialog, driven by keys: "/" opens the location field.
        press('o', 'Control')
        self.dialog('Choisir une vidéo')
        type_text(self.clip)
        press('Return')
        wait_for('the editor with the clip', lambda: text_of(by_id(self.tree, 'file-name')) == 'clip.mp4')
        wait_for('the estimate said politely', lambda: live_text(self.tree, 'polite', 'Poids estimé'))
        self.assert_controls(EDITOR)

        # The end handle, 0,1 s a press and 1 s with Maj; the loop box with Space.
        self.tab_to('end-range')
        full = by_id(self.tree, 'end-range').queryValue().currentValue
        for _ in range(5):
            press('Left')
        press('Left', 'Shift')
        trimmed = full - 1.5
        wait_for('the end 1,5 s earlier',
                 lambda: abs(by_id(self.tree, 'end-range').queryValue().currentValue - trimmed) < 0.005)
        self.assertEqual(text_of(by_id(self.tree, 'end-input')), f'{trimmed:.2f}'.rstrip('0').replace('.', ','))
        self.tab_to('loop-checkbox')
        self.assertTrue(has_state(by_id(self.tree, 'loop-checkbox'), pyatspi.STATE_CHECKED))
        press('space')
        wait_for('the loop box unchecked',
                 lambda: not has_state(by_id(self.tree, 'loop-checkbox'), pyatspi.STATE_CHECKED))

        # Ctrl+Entrée and the save dialog, its name field focused: a full path and Entrée.
        press('Return', 'Control')
        self.dialog("Enregistrer l'animation")
        press('a', 'Control')
        type_text(self.output)
        press('Return')

        # The bar's value as a screen reader reads it, from 0 to 100.
        progress = self.node('progress')
        self.assertEqual(progress.getRoleName(), 'progress bar')
        self.assertEqual(progress.name, "Progression de l'export")
        value = progress.queryValue()
        self.assertEqual((value.minimumValue, value.maximumValue), (0, 100))
        self.assertEqual(self.node('cancel-button').name, 'Annuler')
        readings = []

        def finished():
            try:
                readings.append(progress.queryValue().currentValue)
            except Exception:  # the bar leaves the tree with its block
                pass
            return live_text(self.tree, 'polite', 'GIF créé : clavier.gif')
        started = time.monotonic()
        wait_for('the end of the export said politely', finished, timeout=90)
        self.assertTrue(all(0 <= r <= 100 for r in readings), readings)
        # ffmpeg reports its progress twice a second: a longer export must have moved the bar.
        if time.monotonic() - started > 2:
            self.assertTrue(any(r > 0 for r in readings), f'the bar moved: {readings}')
        self.assert_controls(RESULT)

        # What was exported is what the keys chose: the trimmed length at 15 images a second,
        # played once.
        probe = subprocess.run(['ffprobe', '-v', 'error', '-count_frames', '-select_streams', 'v:0',
                                '-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', self.output],
                               capture_output=True, text=True, check=True)
        self.assertAlmostEqual(int(probe.stdout.strip()), trimmed * 15, delta=2)
        with open(self.output, 'rb') as gif:
            self.assertNotIn(b'NETSCAPE2.0', gif.read(), 'played once, without a loop')

        # Back to the editor by keys; there an error is said at once: a later launch hands over a
        # file that is no video.
        self.tab_to('edit-again-button')
        press('Return')
        wait_for('the editor again', lambda: by_id(self.tree, 'export-button') is not None)
        bogus = os.path.join(self.fixture, 'pas une vidéo.mp4')
        with open(bogus, 'w') as file:
            file.write('not a video')
        subprocess.run([APP, bogus], timeout=20, check=True)
        try:
            wait_for('the error said at once',
                     lambda: live_text(self.tree, 'assertive', 'Format vidéo non reconnu ou non pris en charge.'))
        except AssertionError:
            regions = [(attributes(n).get('id'), attributes(n).get('live'), text_of(n)) for n in walk(self.tree)
                       if attributes(n).get('live')]
            self.fail(f'no error in a live region: {regions}')


if __name__ == '__main__':
    unittest.main(verbosity=2)
