// Resource-only test module.
