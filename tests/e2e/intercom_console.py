#!/usr/bin/python3
"""An operator console for the intercom tests: offers a call to the gate's signalling route with
aiortc, sends a sine tone for a while, records what the gate sends back, hangs up and prints one
JSON line: the route's answer, how long it took, and the frequency and onset of what was heard."""
import argparse
import asyncio
import base64
import fractions
import json
import math
import os
import signal
import time
import urllib.request

import numpy
from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from av import AudioFrame

RATE = 48000
SAMPLES = 960  # 20 ms: the packet length aiortc's own decoder expects back


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self, hz, amplitude, seconds):
        super().__init__()
        self.hz, self.amplitude, self.seconds = hz, amplitude, seconds
        self.pts = 0
        self.start = None
        self.onset = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        due = self.start + self.pts / RATE
        wait = due - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        t = (numpy.arange(SAMPLES) + self.pts) / RATE
        on = self.pts / RATE < self.seconds
        if on and self.onset is None:
            self.onset = time.monotonic()
        pcm = (self.amplitude * numpy.sin(2 * math.pi * self.hz * t)) if on else numpy.zeros(SAMPLES)
        frame = AudioFrame.from_ndarray(pcm.astype("<i2").reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.pts
        frame.time_base = fractions.Fraction(1, RATE)
        self.pts += SAMPLES
        return frame


def dominant_hz(samples, threshold):
    # The pitch of the 10 ms blocks that carry sound: a gate starved of CPU sends silent gaps
    # (and its microphone is ducked while its loudspeaker plays), which say nothing of the pitch.
    block = RATE // 100
    x = numpy.asarray(samples[: len(samples) // block * block], dtype=float).reshape(-1, block)
    x = x[numpy.max(numpy.abs(x), axis=1) > threshold].reshape(-1)[-RATE:]
    if len(x) < 4800:
        return 0.0
    spectrum = numpy.abs(numpy.fft.rfft(x * numpy.hanning(len(x))))
    return float(numpy.argmax(spectrum[1:]) + 1) * RATE / len(x)


async def call(args):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    tone = Tone(args.tone, args.amplitude, args.tone_seconds)
    pc.addTrack(tone)
    heard = []
    onset = [None]
    states = []

    @pc.on("connectionstatechange")
    def changed():
        states.append(pc.connectionState)

    @pc.on("track")
    def on_track(track):
        async def drain():
            try:
                while True:
                    frame = await track.recv()
                    pcm = frame.to_ndarray().reshape(-1)
                    if frame.layout.name != "mono":
                        pcm = pcm[:: len(frame.layout.channels)]
                    if onset[0] is None and numpy.max(numpy.abs(pcm)) > args.threshold:
                        onset[0] = time.monotonic()
                    if onset[0] is not None:
                        heard.extend(pcm.tolist())
            except Exception:
                pass

        asyncio.ensure_future(drain())

    await pc.setLocalDescription(await pc.createOffer())
    body = json.dumps({"sdp": base64.b64encode(pc.localDescription.sdp.encode()).decode()}).encode()
    req = urllib.request.Request(args.url + "/api/v1/intercom/signaling", data=body,
                                 headers={"Content-Type": "application/json"})
    asked = time.monotonic()
    answer = json.loads(urllib.request.urlopen(req, timeout=30).read())
    result = {"code": answer.get("code"), "message": answer.get("message"),
              "answer_ms": round((time.monotonic() - asked) * 1000)}
    if answer.get("code") == 200 and answer.get("sdp"):
        sdp = base64.b64decode(answer["sdp"]).decode()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
        # A console that hangs up before the call connected leaves the gate waiting for ICE to
        # give up on it; a caller that means to talk waits for the connection first.
        limit = time.monotonic() + args.await_connected
        while pc.connectionState not in ("connected", "failed", "closed") and time.monotonic() < limit:
            await asyncio.sleep(0.02)
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            await asyncio.sleep(0.05)
            if args.vanish_after and time.monotonic() > end - args.seconds + args.vanish_after:
                # Gone without a goodbye: no RTCP BYE, no DTLS alert, the sockets just close.
                print(json.dumps(dict(result, vanished=True)), flush=True)
                os.kill(os.getpid(), signal.SIGKILL)
    result.update({"heard_hz": dominant_hz(heard, args.threshold), "heard_samples": len(heard),
                   "heard_peak": int(numpy.max(numpy.abs(heard))) if heard else 0,
                   "heard_onset": onset[0], "tone_onset": tone.onset, "states": states})
    await pc.close()
    return result


async def calls(args):
    if args.calls == 1:
        print(json.dumps(await call(args)), flush=True)
        return
    # One call after another, as fast as the gate frees itself: a call refused as busy is the
    # previous one still being cleaned up, and is offered again.
    ok = busy = 0
    for _ in range(args.calls):
        deadline = time.monotonic() + args.busy_seconds
        while True:
            r = await call(args)
            if r["code"] == 200 or "client busy" not in (r["message"] or "") or time.monotonic() > deadline:
                break
            busy += 1
            await asyncio.sleep(0.05)
        ok += r["code"] == 200
    print(json.dumps({"calls": args.calls, "ok": ok, "busy_retries": busy}), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True)
    p.add_argument("--tone", type=float, default=440)
    p.add_argument("--amplitude", type=float, default=8000)
    p.add_argument("--tone-seconds", type=float, default=2.0)
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--threshold", type=float, default=1000)
    p.add_argument("--calls", type=int, default=1)
    p.add_argument("--vanish-after", type=float, default=0)
    # How long a call refused as busy is offered again (a slow build cleans up more slowly).
    p.add_argument("--busy-seconds", type=float, default=10)
    # How long a call waits to connect before its talking time starts (0: it does not wait).
    p.add_argument("--await-connected", type=float, default=0)
    asyncio.run(calls(p.parse_args()))


if __name__ == "__main__":
    main()
