#!/usr/bin/env python3
"""Finds the throughput chart in a screenshot of the window.

    chart_box.py <png> [x from] [x to]

Prints the geometry inside the chart's frame ("WxH+X+Y", for convert -crop)
when the whole frame is in view, and nothing otherwise. The frame is a one
pixel border around a canvas of fixed height: its left side is the only one
pixel wide vertical line of about that height that starts a horizontal line
as wide as the chart at its top and at its bottom, each one pixel thick. The left side is looked
for between the two x positions (the detail panel's padding).
"""

import re
import subprocess
import sys

FRAME_HEIGHTS = range(100, 160)
MIN_WIDTH = 200


def load(path):
    ppm = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True, capture_output=True).stdout
    # One white space character ends the header: the pixels may begin with more.
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
    width, height = int(header[1]), int(header[2])
    data = ppm[header.end() :]
    return width, height, lambda x, y: data[3 * (y * width + x) : 3 * (y * width + x) + 3]


def find(path, x_from, x_to):
    width, height, at = load(path)

    def line_at(x, y, colour):  # one pixel wide: both neighbours differ
        return at(x - 1, y) != colour and at(x + 1, y) != colour

    for x in range(max(1, x_from), min(width - 1, x_to)):
        y = 1
        while y < height - 1:
            colour = at(x, y)
            if at(x - 1, y) == colour:
                y += 1
                continue
            # The top and bottom sides and the lines drawn inside the chart
            # meet the left side: only its left neighbour differs all the way.
            top = y
            while y < height - 1 and at(x, y) == colour and at(x - 1, y) != colour:
                y += 1
            bottom = y - 1
            if bottom - top + 1 not in FRAME_HEIGHTS:
                continue
            if sum(line_at(x, yy, colour) for yy in range(top, bottom + 1)) < 0.8 * (bottom - top + 1):
                continue
            right = x
            while right + 1 < width and at(right + 1, top) == colour:
                right += 1
            middle = (x + right) // 2
            if (
                right - x < MIN_WIDTH
                or any(at(xx, bottom) != colour for xx in range(x, right + 1))
                or at(middle, top + 1) == colour
                or at(middle, bottom - 1) == colour
            ):
                continue
            return f"{right - x - 1}x{bottom - top - 1}+{x + 1}+{top + 1}"
    return ""


if __name__ == "__main__":
    x_from = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    x_to = int(sys.argv[3]) if len(sys.argv) > 3 else 10**6
    print(find(sys.argv[1], x_from, x_to))
