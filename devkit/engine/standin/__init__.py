"""The stand-in engine's parts, one concern a module; app.py beside this folder starts it."""
