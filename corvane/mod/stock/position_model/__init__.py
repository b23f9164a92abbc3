"""Position models of the package's accounts (stand-ins): one class per
account type, each the holding of one instrument."""
