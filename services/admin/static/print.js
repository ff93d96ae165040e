// The print button of a voucher sheet.
document.getElementById("print-btn").addEventListener("click", function () { window.print(); });
