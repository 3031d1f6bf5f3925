"""The foundation every other layer stands on: inputs, checks, settings, warnings, optional
imports, the save-file format, and how fits reach the compiled core.

Modules here import only each other and the compiled ``ostrel._core``.
"""
