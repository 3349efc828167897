"""Answers of a partner that end in an error, built with rfcitems, for the
tests of the error records. Each is a complete answer: the header item, the
answer item, the error items in the order a partner sends them (texts
first, the exception or system failure that ends the answer last) and the
end item. Some texts are hostile on purpose: format directives, lengths
beyond every field.

"rfcerrors.py" prints one line per answer: "NAME HEX".
"""

import rfcitems as ri

FAILKEY = 0x0403   # the partner's error key
FAILKEY2 = 0x0404  # the same, second form


def answer(*items):
    return ri.item(ri.HEADER, ri.header()) + ri.item(ri.ANSWER) + b''.join(items) + ri.item(ri.END)


ANSWERS = {
    'exception': answer(ri.item(ri.EXCEPTION, b'NOT_FOUND')),
    'keyed_exception': answer(ri.item(FAILKEY, b'ZX'), ri.item(ri.EXCEPTION, b'NOT_FOUND')),
    'system_exception': answer(ri.item(ri.EXCEPTION, b'SYSTEM_FAILURE')),
    't100': answer(ri.item(FAILKEY, b'SX123'), ri.item(ri.SYSFAILURE, b'hello world')),
    'not_t100': answer(ri.item(FAILKEY, b'SX123'), ri.item(ri.SYSFAILURE, b'hello worl')),
    'failure': answer(ri.item(ri.SYSFAILURE, b'short dump')),
    'system_key': answer(ri.item(FAILKEY2, b'SYSTEM_FAILURE_X'), ri.item(ri.EXCEPTION, b'BOOM')),
    'formats': answer(ri.item(FAILKEY, b'%s%n%d%s'), ri.item(ri.EXCEPTION, b'E%n%s')),
    'long': answer(ri.item(FAILKEY, b'K' * 40), ri.item(ri.EXCEPTION, b'X' * 200)),
    'long_failure': answer(ri.item(ri.SYSFAILURE, b'M' * 300)),
}


def main():
    for name, data in ANSWERS.items():
        print(name, data.hex())


if __name__ == '__main__':
    main()
