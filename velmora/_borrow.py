"""The teeth-borrow availability error.

A session whose teeth pass cannot be armed raises `BorrowUnavailable`; its
``kind`` tells why ("install" when a component is missing from this
installation). No borrow guard exists yet, so sessions report ``borrow`` None.
"""


class BorrowUnavailable(Exception):
    def __init__(self, message, detail=None, kind=None):
        super().__init__(message)
        self.detail = detail
        self.kind = kind
