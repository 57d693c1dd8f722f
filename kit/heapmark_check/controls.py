"""The checker's words, made safe to show: its control characters as
text that is read, not obeyed."""

import re

# What a terminal or a CI log would act on rather than show: the C0 controls
# (ESC, which begins a sequence that moves the cursor, recolours or retitles
# the window; BEL; NUL; CR, which writes over the line), DEL, the C1 controls
# (CSI, 0x9b, begins the same sequences), and the marks that reorder the
# text after them. A checker's words are shown as they are but for these.
CONTROLS = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")


def printable(text, keep="\n"):
    """Text for standard output or error (or a page): each control
    character but those of `keep` as \\xNN (or \\uNNNN), so that it is read,
    not obeyed."""
    def shown(match):
        character = match.group()
        if character in keep:
            return character
        number = ord(character)
        return "\\x{:02x}".format(number) if number < 0x100 else "\\u{:04x}".format(number)
    return CONTROLS.sub(shown, text)
