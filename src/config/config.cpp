namespace travik::config {}
