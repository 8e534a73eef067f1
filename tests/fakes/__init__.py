"""Loopback fake venues for the tests: a small kit (kit.py) and one page per venue."""
