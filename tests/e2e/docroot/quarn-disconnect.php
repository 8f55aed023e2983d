<?php require __DIR__ . "/_vars.inc"; show_vars("disconnect", "Disconnect"); ?>
</body></html>
