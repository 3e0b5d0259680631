// history: not yet written
