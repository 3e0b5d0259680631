// dump: not yet written
