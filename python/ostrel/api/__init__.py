"""The entry points that span the layers below: ``fit`` (one variable or several),
``fit_many`` and ``load``. ``ostrel/__init__.py`` re-exports them.
"""
