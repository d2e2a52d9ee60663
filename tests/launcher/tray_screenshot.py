#!/usr/bin/python3
"""Reads the tray and the menu of a virtual display from a screenshot.

Usage: tray_screenshot.py DISPLAY X0 Y0 X1 Y1
Prints one JSON object: "icon" is the launcher's icon found in the tray box
(x0, y0)-(x1, y1): "running" (green), "starting" (amber), "stopped" (grey) or
"none", with its centre "x", "y"; "menu" is the number of light pixels below
the tray, where an open menu is drawn.
"""
import json
import sys

from PIL import ImageGrab

COLOURS = {
    "running": (41, 184, 79),
    "starting": (240, 161, 33),
    "stopped": (128, 128, 128),
}


def near(pixel, colour, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel[:3], colour))


def main():
    display = sys.argv[1]
    x0, y0, x1, y1 = (int(v) for v in sys.argv[2:6])
    shot = ImageGrab.grab(xdisplay=display).convert("RGB")
    pixels = shot.load()
    found = {name: [] for name in COLOURS}
    for y in range(y0, y1):
        for x in range(x0, x1):
            for name, colour in COLOURS.items():
                if near(pixels[x, y], colour):
                    found[name].append((x, y))
    best = max(found, key=lambda name: len(found[name]))
    result = {"icon": "none", "x": 0, "y": 0}
    # An icon of 22 pixels has well over 20 pixels of its colour.
    if len(found[best]) > 20:
        xs = [p[0] for p in found[best]]
        ys = [p[1] for p in found[best]]
        result = {"icon": best, "x": sum(xs) // len(xs), "y": sum(ys) // len(ys)}
    light = 0
    for y in range(y1, shot.size[1]):
        for x in range(0, shot.size[0]):
            if sum(pixels[x, y]) > 600:
                light += 1
    result["menu"] = light
    print(json.dumps(result))


if __name__ == "__main__":
    main()
