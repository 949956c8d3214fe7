# A launch while the app runs hands its file to the running window and opens no second one. The
# real app under Xvfb and a session bus, its editor read through the accessibility tree.
#
# ZELVO_APP: the test build of zelvo-gif. Run under `dbus-run-session -- xvfb-run -a`.
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_app import (application_of, applications, by_id, frames, start_app, stop_app,  # noqa: E402
                       text_of, wait_for)

APP = os.environ.get('ZELVO_APP', '')


def make_clip(path, rate):
    subprocess.run(['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', f'testsrc=size=160x120:rate={rate}',
                    '-t', '2', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-y', path], check=True)


class SecondLaunch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert APP and os.path.exists(APP), 'ZELVO_APP must name the test build of zelvo-gif'
        cls.fixture = tempfile.mkdtemp(prefix='zelvo-second-launch-')
        # A name with a space and an accent: it crosses the bus as a file, not as text.
        make_clip(os.path.join(cls.fixture, 'vidéo une.mp4'), '24000/1001')
        make_clip(os.path.join(cls.fixture, 'deux.mp4'), '30000/1001')
        cls.primary = start_app(APP)
        cls.application = application_of(cls.primary)

    @classmethod
    def tearDownClass(cls):
        stop_app(cls.primary)
        shutil.rmtree(cls.fixture, ignore_errors=True)

    def launch(self, *arguments):
        """A later launch from a terminal in the fixture; it must hand over and end at once."""
        ended = subprocess.run([APP, *arguments], cwd=self.fixture, timeout=20,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(ended.returncode, 0, ended.stderr)

    def shown_file(self):
        node = by_id(self.application, 'file-name')
        return text_of(node) if node is not None else None

    def assert_one_window(self):
        self.assertIsNone(self.primary.poll(), 'the first app still runs')
        self.assertEqual([a.get_process_id() for a in applications()
                          if a.name == self.application.name], [self.primary.pid])
        self.assertEqual(len(frames(self.application)), 1)

    def test_later_launches_go_to_the_running_window(self):
        # (arguments, the file the editor then shows): a relative path, a bare launch that only
        # brings the window forward, and an option beside a path, which is left out.
        cases = [
            (['vidéo une.mp4'], 'vidéo une.mp4'),
            ([], 'vidéo une.mp4'),
            (['--new-window', os.path.join(self.fixture, 'deux.mp4')], 'deux.mp4'),
        ]
        for arguments, shown in cases:
            with self.subTest(arguments=arguments):
                self.launch(*arguments)
                wait_for(f'the editor to show {shown}', lambda: self.shown_file() == shown)
                self.assert_one_window()


if __name__ == '__main__':
    unittest.main(verbosity=2)
