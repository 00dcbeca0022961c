// replaced by the real logger
