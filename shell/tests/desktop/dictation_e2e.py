#!/usr/bin/env python3
"""One dictation through the real desktop shell, inside a private desktop
(scripts/with-desktop.sh): splash, service page, hidden HUD, the hotkey pressed with xdotool,
the HUD shown with "hud-state" and "hud-level" while speech plays into the virtual microphone
and the HUD page records it, the second press, the recording turned into text by the real
glossa_cli through gigaam_transcribe, copy_text and hud_finish from the page, and the text
pasted into another window that kept the focus; then a second recording ended by Escape.

    dictation_e2e.py APP CERTIFICATE PORT SOURCE_DIR ARTIFACTS GLOSSA_CLI WRITE_MODEL

CERTIFICATE is the file that the test build of the shell trusts for 127.0.0.1; the test makes
it (and its key) afresh. WRITE_MODEL puts a generated model of the complete size in the
shell's data folder; the pasted text must be what GLOSSA_CLI prints for the recording that
the page sent. Screenshots of the splash and of the HUD while it records go to ARTIFACTS.
Prints how long after each hotkey press the first "hud-level" reached the HUD page.
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave

APP, CERTIFICATE, PORT, SOURCE, ARTIFACTS, GLOSSA_CLI, WRITE_MODEL = sys.argv[1:8]
URL = "https://127.0.0.1:%s/audionotes/" % PORT
HERE = os.path.join(SOURCE, "shell", "tests", "desktop")

work = tempfile.mkdtemp(prefix="dictella-e2e-")
reports_file = os.path.join(work, "reports.jsonl")
pasted_file = os.path.join(work, "pasted.txt")
children = []
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def start(args, **kwargs):
    child = subprocess.Popen(args, **kwargs)
    children.append(child)
    return child


def run(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout


def reports():
    try:
        with open(reports_file, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return check(True, what) and value
        time.sleep(0.05)
    return check(False, what)


def reported(role, kind, match=lambda data: True):
    return [r for r in reports() if r["role"] == role and r["kind"] == kind and match(r["data"])]


def window(name):
    ids = run("xdotool", "search", "--name", "^%s$" % name).split()
    return ids[-1] if ids else None


def viewable(name):
    wid = window(name)
    return bool(wid) and "IsViewable" in run("xwininfo", "-id", wid)


# What ALSA and JACK print while an audio library probes them.
AUDIO_PROBING = ("ALSA lib", "jack server", "JackShm", "Cannot connect to server")


def press(keys):
    """Presses keys with xdotool; gives the wall-clock time of the press in milliseconds."""
    at = time.time() * 1000
    subprocess.run(["xdotool", "key", keys])
    return at


def print_first_level(recording, pressed):
    """Prints how long after the press the recording's first level reached the HUD page."""
    if wait_for(lambda: len(reported("hud", "first-level")) >= recording, 10,
                "recording %d: the HUD page receives a first hud-level" % recording):
        levels = reported("hud", "first-level")
        print("recording %d: first hud-level %.0f ms after the hotkey"
              % (recording, levels[recording - 1]["data"]["at"] - pressed), flush=True)


def engine_text(model, audio):
    """What glossa_cli prints, trimmed, for the PCM that the page sent, as a 16 kHz mono WAV."""
    recording = os.path.join(work, "recording.wav")
    with wave.open(recording, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(base64.b64decode(audio))
    run = subprocess.run([GLOSSA_CLI, model, recording], capture_output=True)
    check(run.returncode == 0, "glossa_cli runs on the recording: %s" % run.stderr.decode(errors="replace"))
    return run.stdout.decode("utf-8", errors="replace").strip()


def screenshot(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-window", "root", path], capture_output=True)
    check(os.path.exists(path) and os.path.getsize(path) > 0, "screenshot " + path)


def main():
    # A certificate for 127.0.0.1 alone, trusted by the test build and nothing else.
    os.makedirs(os.path.dirname(CERTIFICATE), exist_ok=True)
    key = os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", CERTIFICATE], check=True, capture_output=True)
    spoken = os.path.join(work, "spoken.wav")
    subprocess.run(["espeak-ng", "-v", "ru", "-s", "150", "-w", spoken,
                    "Привет, это проверка диктовки в Дикталле"], check=True)
    speech = os.path.join(work, "speech.wav")
    subprocess.run(["sox", spoken, "-r", "48000", "-c", "1", "-b", "16", speech, "norm", "-3"], check=True)
    made = subprocess.run([WRITE_MODEL, os.path.join(work, "data", "org.dictella.desktop")],
                          capture_output=True, text=True)
    if not check(made.returncode == 0, "generated model in the data folder: " + made.stderr.strip()):
        return
    model = made.stdout.strip()

    start([sys.executable, os.path.join(HERE, "dictation_server.py"), CERTIFICATE, key, PORT,
           os.path.join(HERE, "dictation_page.html"), reports_file, "3"])
    if not wait_for(lambda: os.path.exists(reports_file + ".ready"), 10, "test server listens"):
        return
    start(["wish8.6", os.path.join(HERE, "paste_target.tcl"), pasted_file])
    wait_for(lambda: viewable("Dictella paste target"), 10, "paste target window is shown")

    env = dict(os.environ, DICTELLA_URL=URL, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_DATA_HOME=os.path.join(work, "data"), XDG_CACHE_HOME=os.path.join(work, "cache"))
    start([APP], env=env, stdout=open(os.path.join(work, "app.log"), "w"), stderr=subprocess.STDOUT)

    # The splash stays while the service answers late.
    wait_for(lambda: viewable("Dictella"), 15, "main window is shown")
    time.sleep(1.0)
    check(not reported("main", "loaded"), "the service page has not replaced the splash yet")
    screenshot("splash.png")
    loaded = wait_for(lambda: reported("main", "loaded"), 15, "main window reaches the service page")
    if loaded:
        data = loaded[0]["data"]
        check(data["desktop"] is True, "main page sees __dctDesktopApp = true")
        check(data["url"] == URL, "main page sees __dctUrl = the service address")
        check(data["href"] == URL, "the splash replaced itself with the service address")
    hud_loaded = wait_for(lambda: reported("hud", "loaded"), 15, "HUD page is loaded")
    if hud_loaded:
        check(hud_loaded[0]["data"]["href"] == URL + "?hud=1&v=0.1.16", "HUD loads the address with ?hud=1&v=0.1.16")
        check(hud_loaded[0]["data"]["url"] is None, "HUD page has no __dctUrl")
    wait_for(lambda: reported("hud", "hud_ready", lambda d: d is None), 10, "hud_ready answers null")
    check(not viewable("Dictella HUD"), "HUD is hidden before a recording")

    target = window("Dictella paste target")
    subprocess.run(["xdotool", "windowactivate", "--sync", target], capture_output=True)
    time.sleep(0.5)
    check(run("xdotool", "getactivewindow").strip() == target, "paste target has the focus")

    pressed = press("ctrl+shift+space")
    wait_for(lambda: reported("hud", "hud-state", lambda d: d["phase"] == "recording"), 10,
             "HUD page receives hud-state recording")
    wait_for(lambda: viewable("Dictella HUD"), 10, "HUD is shown")
    check(run("xdotool", "getactivewindow").strip() == target, "the shown HUD did not take the focus")
    wait_for(lambda: reported("hud", "__hudEvent", lambda d: d["word"] == "start"), 5,
             "HUD page's __hudEvent gets 'start'")
    started = reported("hud", "__hudEvent", lambda d: d["word"] == "start")
    if started:
        check(started[0]["data"]["radius"] == "50%" and started[0]["data"]["width"] == "28px",
              "HUD microphone button restyled to a 28 px circle")

    print_first_level(1, pressed)
    if not wait_for(lambda: reported("hud", "recorder"), 10, "HUD page records the microphone"):
        return
    player = start(["paplay", "-d", "dictella_mic", speech])
    wait_for(lambda: reported("hud", "levels", lambda d: d["max"] > 0.3), 10,
             "HUD page receives hud-level above 0.3 while the speech plays")
    wait_for(lambda: reported("main", "levels", lambda d: d["count"] > 0), 5, "main page receives hud-level")
    screenshot("hud-recording.png")
    player.wait(timeout=15)
    time.sleep(0.5)

    press("ctrl+shift+space")
    wait_for(lambda: reported("hud", "hud-state", lambda d: d["phase"] == "processing"), 10,
             "second press: hud-state processing")
    transcribed = wait_for(lambda: reported("hud", "transcribed"), 30,
                           "gigaam_transcribe answers with a text")
    wait_for(lambda: reported("hud", "finished", lambda d: d is None), 10, "copy_text and hud_finish answer")
    wait_for(lambda: reported("hud", "hud-state", lambda d: d["phase"] == "idle"), 10, "hud-state idle")
    wait_for(lambda: not viewable("Dictella HUD"), 10, "HUD is hidden again")
    wait_for(lambda: reported("main", "note-saved"), 10, "hud_note_saved from the HUD reaches the main page")

    if transcribed:
        text = transcribed[0]["data"]["text"]
        expected = engine_text(model, transcribed[0]["data"]["audio"])
        check(text and text == expected, "the text is what glossa_cli prints for the recording: %r" % text)

        def pasted():
            try:
                with open(pasted_file, encoding="utf-8") as f:
                    return f.read() == text
            except FileNotFoundError:
                return False
        wait_for(pasted, 10, "the text lands in the focused window")

    # A second recording, ended by Escape: the page drops it and ends the dictation.
    pressed = press("ctrl+shift+space")
    wait_for(lambda: len(reported("hud", "hud-state", lambda d: d["phase"] == "recording")) == 2, 10,
             "the hotkey starts a second recording")
    print_first_level(2, pressed)
    press("Escape")
    wait_for(lambda: reported("hud", "hud-cancel", lambda d: d is True), 10, "Escape: hud-cancel")
    wait_for(lambda: reported("hud", "cancelled", lambda d: d is None), 10, "hud_cancel answers")
    wait_for(lambda: not viewable("Dictella HUD"), 10, "HUD is hidden after the cancel")

    errors = reported("main", "error") + reported("hud", "error")
    check(not errors, "no page call failed: %s" % errors)
    with open("/tmp/dictella-paste.log", encoding="utf-8", errors="replace") as f:
        tail = f.read().splitlines()[-5:]
    check(any(line.endswith(" finish paste=true target=0 front=0 ready=true native=true postok=true")
              for line in tail), "paste log has the finish line")
    with open(os.path.join(work, "app.log"), encoding="utf-8", errors="replace") as f:
        noise = [line for line in f if any(mark in line for mark in AUDIO_PROBING)]
    check(not noise, "recording prints no audio probing on standard error: %s" % noise[:3])


try:
    main()
finally:
    for child in reversed(children):
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
    log = os.path.join(work, "app.log")
    if failures and os.path.exists(log):
        print("--- shell output ---")
        print(open(log, encoding="utf-8", errors="replace").read()[-4000:])
    if os.path.exists(reports_file):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shutil.copy(reports_file, os.path.join(ARTIFACTS, "reports.jsonl"))
    shutil.rmtree(work, ignore_errors=True)

print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
