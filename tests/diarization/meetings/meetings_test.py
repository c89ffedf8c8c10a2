"""The meeting maker and the scorer of tests/fixtures/diarization/meetings."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
MEETINGS = os.path.join(HERE, "..", "..", "fixtures", "diarization", "meetings")
sys.path.insert(0, MEETINGS)
import score  # noqa: E402


def turns(*spans):
    return [(float(a), float(b), s) for a, b, s in spans]


class Scorer(unittest.TestCase):
    def test_error_rates(self):
        a = turns((0, 10, "A"), (10, 20, "B"))
        cases = [
            # name, reference, hypothesis, hypothesis speakers, DER
            ("identical", a, a, 2, 0.0),
            ("other names", a, turns((0, 10, "x"), (10, 20, "y")), 2, 0.0),
            ("two voices as one", a, turns((0, 20, "x")), 1, 0.5),
            ("one voice split in two", turns((0, 20, "A")), turns((0, 10, "x"), (10, 20, "y")), 2, 0.5),
            ("more hypothesis speakers", turns((0, 30, "A")), turns((0, 10, "x"), (10, 20, "y"), (20, 30, "z")),
             3, 2 / 3),
            ("half missed", turns((0, 10, "A")), turns((0, 5, "x")), 1, 0.5),
            ("speech in silence", turns((0, 10, "A")), turns((0, 10, "x"), (20, 25, "y")), 2, 0.5),
            ("nothing found", a, [], 0, 1.0),
            # Pairing x with A (the largest overlap first) would leave 9 s
            # wrong; the best one-to-one pairing (x-B, y-A) leaves 8 s.
            ("best pairing, not greedy", turns((0, 10, "A"), (10, 17, "B")),
             turns((0, 8, "x"), (10, 17, "x"), (8, 10, "y")), 2, 8 / 17),
            # Two talking at once: the one the hypothesis lacks is missed.
            ("overlap missed", turns((0, 10, "A"), (5, 10, "B")), turns((0, 10, "x")), 1, 5 / 15),
        ]
        for name, ref, hyp, speakers, der in cases:
            with self.subTest(name):
                got = score.score(ref, hyp)
                self.assertEqual(got["hypothesis_speakers"], speakers)
                self.assertAlmostEqual(got["der"], der, places=9)

    def test_reads_speaker_lines_only(self):
        with tempfile.NamedTemporaryFile("w", suffix=".rttm", delete=False) as f:
            f.write("SPKR-INFO meeting 1 <NA> <NA> <NA> unknown A <NA> <NA>\n"
                    "SPEAKER meeting 1 1.500 2.250 <NA> <NA> A <NA> <NA>\n")
        self.addCleanup(os.remove, f.name)
        self.assertEqual(score.read_rttm(f.name), [(1.5, 3.75, "A")])


class Meeting(unittest.TestCase):
    def test_one_minute_of_three_voices(self):
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out)
        command = [sys.executable, os.path.join(MEETINGS, "make_meeting.py"), out,
                   "--voices", "3", "--minutes", "1", "--seed", "7", "--jobs", "2"]
        subprocess.run(command, check=True)
        with open(os.path.join(out, "segments.tsv")) as f:
            lines = [line.rstrip("\n").split("\t") for line in f]
        truth = score.read_rttm(os.path.join(out, "truth.rttm"))
        self.assertEqual(len(lines), len(truth))
        for (_, start, end, _), (t_start, t_end, _) in zip(lines, truth):
            self.assertAlmostEqual(float(start), t_start, delta=0.002)
            self.assertAlmostEqual(float(end), t_end, delta=0.002)
        # Everyone introduces themselves first, by the name the truth uses.
        speakers = [s for _, _, s in truth]
        self.assertEqual(len(set(speakers[:3])), 3)
        for (_, _, _, text), name in zip(lines[:3], speakers[:3]):
            self.assertIn(f"ik ben {name},", text)
        texts = [text for _, _, _, text in lines]
        self.assertEqual(len(texts), len(set(texts)), "a line repeats word for word")
        self.assertGreater(len(set(speakers[3:])), 1)
        # In time order, apart, and the recording lasts the minute.
        for (_, end, _), (start, _, _) in zip(truth, truth[1:]):
            self.assertLess(end, start)
        with wave.open(os.path.join(out, "meeting.wav")) as w:
            self.assertEqual((w.getframerate(), w.getnchannels(), w.getsampwidth()), (16000, 1, 2))
            seconds = w.getnframes() / 16000
        self.assertGreaterEqual(seconds, max(60.0, truth[-1][1]))
        self.assertGreater(truth[-1][1], 59.0)

        # The same arguments again: found, not made anew.
        before = os.path.getmtime(os.path.join(out, "meeting.wav"))
        subprocess.run(command, check=True)
        self.assertEqual(os.path.getmtime(os.path.join(out, "meeting.wav")), before)


class PeopleMeeting(unittest.TestCase):
    def test_a_minute_of_held_out_people_on_the_telephone(self):
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out)
        command = [sys.executable, os.path.join(MEETINGS, "make_meeting.py"), out, "--voices", "2", "--minutes", "1",
                   "--seed", "3", "--jobs", "2", "--cast", "people", "--channel", "telephone", "--short-turns",
                   "--line-variation", "1"]
        subprocess.run(command, check=True)
        sys.path.insert(0, MEETINGS)
        import voices  # noqa: E402
        with open(os.path.join(out, "voices.txt")) as f:
            cast = f.read()
        # Two held-out people, through the synthesizers that speak as them.
        held_out = {synth for table in voices.HELD_OUT_PERSONS.values() for _, synth in table}
        self.assertEqual(sum(1 for line in cast.splitlines() if line.split()[2] in held_out), 2, cast)
        for table in voices.FIT_PERSONS.values():
            for _, synth in table:
                self.assertNotIn(f" {synth} ", cast)
        truth = score.read_rttm(os.path.join(out, "truth.rttm"))
        self.assertEqual(len({s for _, _, s in truth}), 2)
        with open(os.path.join(out, "segments.tsv")) as f:
            self.assertEqual(len(f.readlines()), len(truth))
        # Short turns: most lines last under three seconds.
        short = sum(1 for start, end, _ in truth if end - start < 3.0)
        self.assertGreater(short, len(truth) // 3)
        with wave.open(os.path.join(out, "meeting.wav")) as w:
            self.assertEqual((w.getframerate(), w.getnchannels(), w.getsampwidth()), (16000, 1, 2))


class VoiceSets(unittest.TestCase):
    """Meetings of only women or only men, of held-out voices or of the
    voices the speaker model was fitted on."""

    def test_gender_and_cast_of_every_voice(self):
        sys.path.insert(0, MEETINGS)
        import speech  # noqa: E402
        import voices  # noqa: E402
        person_of = {synth: person for table in (voices.FIT_PERSONS, voices.HELD_OUT_PERSONS)
                     for person, synths in table.items() for _, synth in synths}
        genders = speech.variant_genders()
        for cast, gender in (("people", "female"), ("people", "male"), ("fit", "female"), ("fit", "male")):
            with self.subTest(cast=cast, gender=gender):
                out = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, out)
                subprocess.run([sys.executable, os.path.join(MEETINGS, "make_meeting.py"), out, "--voices", "3",
                                "--minutes", "1", "--seed", "9", "--jobs", "2", "--cast", cast, "--gender", gender],
                               check=True)
                with open(os.path.join(out, "voices.txt")) as f:
                    cast_lines = [line.split() for line in f]
                self.assertEqual(len(cast_lines), 3)
                people = voices.FIT_PERSONS if cast == "fit" else voices.HELD_OUT_PERSONS
                for fields in cast_lines:
                    if fields[1].startswith("nl+"):
                        variant = fields[1][3:]
                        self.assertEqual(genders[variant], gender[0].upper(), fields)
                        self.assertEqual(variant in speech.MEETING_VARIANTS, cast == "people", fields)
                    else:
                        person = person_of[fields[2]]
                        self.assertIn(person, people, fields)
                        self.assertEqual(voices.PERSON_GENDERS[person], gender[0].upper(), fields)
                self.assertTrue(any(not fields[1].startswith("nl+") for fields in cast_lines), cast_lines)


class LeadMeeting(unittest.TestCase):
    def test_a_chair_in_a_laptop_room_and_the_baseline(self):
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out)
        command = [sys.executable, os.path.join(MEETINGS, "make_meeting.py"), out, "--voices", "3", "--minutes", "1",
                   "--seed", "5", "--jobs", "2", "--channel", "laptop", "--lead", "0.7"]
        subprocess.run(command, check=True)
        truth = score.read_rttm(os.path.join(out, "truth.rttm"))
        speakers = [s for _, _, s in truth]
        self.assertEqual(len(set(speakers)), 3)
        # After the introductions the chair holds most of the lines, and the
        # others still speak.
        turns = speakers[3:]
        chair = max(set(turns), key=turns.count)
        self.assertGreaterEqual(turns.count(chair) / len(turns), 0.5, turns)
        self.assertLess(turns.count(chair), len(turns))

        # The plain baseline reads the meeting and scores itself, with and
        # without the count.
        for extra, rttm in (([], "baseline.rttm"), (["--speakers", "3"], "baseline_count.rttm")):
            with self.subTest(extra=extra):
                printed = subprocess.run([sys.executable, os.path.join(MEETINGS, "baseline.py"), out] + extra,
                                         check=True, capture_output=True, text=True).stdout
                self.assertRegex(printed, r"^reference_speakers=3 hypothesis_speakers=\d+ der=\d\.\d{4} ")
                hypothesis = score.read_rttm(os.path.join(out, rttm))
                self.assertEqual(len(hypothesis), len(truth))
                if extra:
                    self.assertEqual(len({s for _, _, s in hypothesis}), 3)

    def test_a_lead_share_outside_0_to_1_is_refused(self):
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out)
        for share, voices in (("1.2", "3"), ("-0.1", "3"), ("0.6", "1")):
            with self.subTest(share=share, voices=voices):
                run = subprocess.run([sys.executable, os.path.join(MEETINGS, "make_meeting.py"), out, "--voices",
                                      voices, "--minutes", "1", "--seed", "5", "--cast", "people", "--lead", share],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 2)
                self.assertIn("--lead", run.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "meeting.wav")))


if __name__ == "__main__":
    unittest.main()
