"""Support module of Python scripts: the constants scripts share."""

MODES = ("commit", "op", "event", "snmp", "action", "vex")
